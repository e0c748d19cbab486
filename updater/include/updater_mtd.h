/*
 * Flash (MTD) partitions: the boot images of platforms that keep them in raw
 * flash partitions instead of a boot partition.
 *
 * Two layouts. A RedBoot flash described by its FIS directory (the partition
 * "FIS Directory"), whose patch information is built against the directory's
 * entries; and the eight-partition flash device "/dev/mtd0", whose partition
 * i is "/dev/mtd<i>" and pairs with row i of the boot-image table, and which
 * the updater formats, partitions, writes and restores itself.
 *
 * Every operation works on the run state's working boot-image table
 * (gUpdtState.bootImages, gUpdtState.bootImageCount) and on the package
 * directory of the run settings (gUpdtSettings.szPackageDir, absolute): the
 * package's image of a row is "<package dir>/<package name>", the raw copy of
 * an old partition "<package dir>/b@ckup/mtd_<partition name>". Partition
 * devices come from the kernel's list "/proc/mtd". Every write and copy is
 * "/bin/dd" with bs=16384; progress goes to stage P. Names are matched
 * without regard to case, the package name "RedBoot.msys" exactly. Every
 * operation stops at its first failure and logs it (LOG_ERR); none undoes
 * what it did, except where said.
 */
#ifndef UPDATER_MTD_H
#define UPDATER_MTD_H

#include <stdint.h>

#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One 256-byte flash directory entry; only these fields are read. The name
 * is not trusted to be terminated. */
typedef struct UPDT_FIS_ENTRY {
  char name[16];
  uint32_t flash_base;
  uint32_t reserved1;
  uint32_t size;        /* partition size in bytes */
  uint32_t reserved2;
  uint32_t data_length; /* bytes of data the partition holds */
  uint8_t rest[256 - 36];
} UPDT_FIS_ENTRY;

/* Partitions of the "/dev/mtd0" device. */
#define UPDT_MSYS_PARTITIONS 8

/* Erase-block size shared by the flash operations; set by the two patch
 * information operations. */
extern int gEraseBlockSize;

/* "/usr/bin/cksum" of szPath: its checksum and size words into the two
 * 16-byte buffers (empty when a word could not be read). 0, or -1 when the
 * tool could not be started. */
int UPDTGetCksum(const char *szPath, char szCksum[16], char szSize[16]);

/* The device path ("/dev/mtdN") of the partition named szName in
 * "/proc/mtd", or NULL. The text stays valid until the next call. */
const char *SzUPDTGetDeviceByName(const char *szName);

/* Index of the first entry named szName (any case), or -1. */
int GetIdxByName(const char *szName, const UPDT_FIS_ENTRY *pEntries, int count);
/* 1 for the partitions never moved or resized, else 0. */
int UPDTIsSkipPartition(const char *szName);

/* RedBoot flash: fills every row of the table from its FIS entry and the
 * package ("RedBoot.msys" is written only when it differs from "/dev/mtd0"
 * once padded with 0xFF); gEraseBlockSize from the geometry of the "FIS
 * Directory" partition. 0, or -1 (also when the images exceed the flash). */
int UPDTInitPatchInfo(const UPDT_FIS_ENTRY *pEntries, int count);

/* Makes "<package dir>/b@ckup" afresh and copies each entry's partition
 * (device by name) into "mtd_<name>" there, synced to disk; progress
 * 30 + 5 × i. 0, or -1; -1 without touching the backup while the state of
 * an unfinished flash write ("<package dir>/b@ckup/state") exists. */
int UPDTBackupOldPartition(const UPDT_FIS_ENTRY *pEntries, int count);

/* Reads the partition table of "/dev/mtd0" into eight entries: the boot name
 * of row i, flash_base the sum of the sizes before it. 8, or -1. */
int UPDTMSysGetPartitionInfo(UPDT_FIS_ENTRY pEntries[UPDT_MSYS_PARTITIONS]);
/* Fills row i from entry i and the package; gEraseBlockSize = 16384. count
 * may not exceed the table's rows. 0, or -1 (also when the data exceeds the
 * 967 units). */
int UPDTMSysInitPatchInfo(const UPDT_FIS_ENTRY *pEntries, int count);

/* Moves erase blocks into rows with a negative balance: 0, or -1. */
int ErrUPDTAdjustPartitionSize(UPDT_BOOT_IMAGE *pRows, int count);
/* Formats "/dev/mtd0" and partitions it into eight sizes in erase blocks. */
int UPDTMSysFormat(const int32_t *pSizes, int count);

/* Writes the rows to "/dev/mtd<i>", from the package or, for a row the
 * package lacks, from the backup of entry i (its first data_length bytes,
 * the data the partition held); re-partitions first when a row does not fit
 * (then *pReformatted = 1 and every row is written); progress 65 + 5 × i.
 * 0, or -1. */
int UPDTMSysDoPatch(const UPDT_FIS_ENTRY *pOld, int count, int *pReformatted);
/* Writes every backup back to "/dev/mtd<i>" whole, then its first
 * data_length bytes once more so that the partition's data length is the old
 * one, after restoring the old layout when reformatted is 1. Every partition
 * is tried, also after one failed: 0, or -1. */
int UPDTMSysRollBack(const UPDT_FIS_ENTRY *pOld, int count, int reformatted);

/* 1 when the boot images live in the eight-partition flash: "/proc/mtd"
 * names the first row's partition "mtd0" and no "FIS Directory" partition (a
 * RedBoot flash has one); else 0. */
int UPDTMSysIsBootFlash(void);
/* The write into the eight-partition flash whose old partitions pOld
 * describes (as UPDTMSysGetPartitionInfo reads them): patch information, a
 * backup of every partition verified byte for byte against "/dev/mtd<i>"
 * before anything is written, the write, and the roll-back when it fails.
 * A roll-back counts when the old layout and every partition's bytes read
 * back as the backup holds them; the backup is removed only then, and kept
 * otherwise. After a write that succeeded the backup stays, and the write is
 * remembered, until UPDTMSysFlashRollBack or UPDTMSysFlashCommit.
 * The state "<package dir>/b@ckup/state" (the old table, and whether a
 * re-partition is asked for) is written once the backup is verified and
 * before the first write, and removed with the backup. A run that finds it
 * (a cut, or a roll-back that failed) first rolls the flash back from the
 * kept backup to the recorded table, verified as above, and then starts over
 * on that table; when that roll-back fails or the state is not whole nothing
 * is written and backup and state stay.
 * 0, or the flash phase's exit code (updater_exit_codes.h):
 * UPDT_EXIT_NO_PATCH_INFO, UPDT_EXIT_NO_BACKUP, or UPDT_EXIT_NOT_INSTALLED
 * (write failed; rolled back, or not; or the flash of an unfinished write
 * could not be restored). */
int UPDTMSysPatchFlash(const UPDT_FIS_ENTRY pOld[UPDT_MSYS_PARTITIONS]);
/* UPDTMSysPatchFlash on the table that "/dev/mtd0" reports
 * (UPDT_EXIT_NO_PATCH_INFO when it cannot be read), read after an unfinished
 * write was rolled back (UPDT_EXIT_NOT_INSTALLED when it could not be). */
int UPDTMSysFlashUpdate(void);

/* A later step of the update failed: the remembered write is rolled back
 * from its backup as above. 0 when the old partitions are back (or nothing
 * was written), -1 when not; the backup then stays. */
int UPDTMSysFlashRollBack(void);
/* The update has ended well: the remembered write's state, and then its
 * backup, are removed (the backup stays when the state cannot be). */
void UPDTMSysFlashCommit(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MTD_H */
