/*
 * The update's state on disk, beside the backup folder on the volume:
 * "<volume>/zarnb@ckup.state". It exists exactly while a boot partition may
 * hold a mix of old and new images and the backup folder holds, whole and
 * flushed, the old ones. A run that finds it puts the old set back before it
 * does anything else.
 *
 * The file is text, replaced atomically (temporary name, fsync, rename,
 * fsync of the volume's folder):
 *   zarnb@ckup 2
 *   device /dev/zarnboot2
 *   saved <bytes> <crc32> <name>   one line per file copied into the backup
 *   absent <name>                  one line per file the partition did not have
 *   end
 * The CRC-32 is eight hexadecimal digits. A state of version 1 (written by
 * an older updater) has "saved <bytes> <name>" lines and is read too: its
 * backup is then checked by its sizes alone. Names are relative to the
 * partition's mount point and are those of the partition's boot-file table;
 * a saved file lies in the backup folder under its last component.
 *
 * The state and the backup folder count only when they are root's own: the
 * volume may be "/tmp", where anyone can make files.
 */
#ifndef UPDATER_STATE_H
#define UPDATER_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_BACKUP_ROWS 8

typedef struct UPDT_BACKUP_ROW {
  char szName[64];
  int isSaved;  /* 1: copied into the backup; 0: not on the partition */
  int64_t size; /* bytes of the saved copy */
  int hasSum;   /* 1: sum holds the saved copy's CRC-32 */
  uint32_t sum;
} UPDT_BACKUP_ROW;

typedef struct UPDT_BACKUP_STATE {
  char szDevice[32]; /* the partition the backup came from */
  int count;
  UPDT_BACKUP_ROW rows[UPDT_BACKUP_ROWS];
} UPDT_BACKUP_STATE;

/* 1 with the state filled, 0 when no update is half done (a state file that
 * is not root's own is removed and counts as none), -1 when the file cannot
 * be read, is not whole, names a device other than a boot partition or a
 * file outside that partition's table. */
int UPDTStateRead(UPDT_BACKUP_STATE *pState);

/* Records that the backup of pState is complete: 0 or -1. */
int UPDTStateWrite(const UPDT_BACKUP_STATE *pState);

/* The boot partition holds a whole set again: 0 or -1. */
int UPDTStateClear(void);

/* 1 when a backup folder may hold a file of the name szLeaf: the last
 * component of a name that a state of either partition may record. */
int UPDTStateKnowsLeaf(const char *szLeaf);

/* The row of szName, or NULL. */
const UPDT_BACKUP_ROW *UPDTStateFind(const UPDT_BACKUP_STATE *pState, const char *szName);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_STATE_H */
