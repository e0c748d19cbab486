/*
 * The updater's shared operations: running a shell command and judging its
 * exit code, unmounting, mounting the system partition, removing a file from
 * the second boot partition and verifying a folder against its checksum list;
 * and the boot-image table with its four operations.
 */
#ifndef UPDATER_H
#define UPDATER_H

#include <stddef.h>
#include <stdint.h>

#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs szCommand through the shell: 0 when its exit code is 0, else -1.
 * A command ended by a signal has the exit code 0. */
int UPDTExecute(const char *szCommand);

/* Unmounts szMountPoint (forced in a network install, else with everything
 * below it): the exit code byte, 255 when no shell was started. */
int UPDTUmount(const char *szMountPoint);

/* Mounts szDevice at "/tmpRoot": 0 (also when it is already there), or the
 * non-zero exit code of the failing command (-1 for a command that would not
 * fit its buffer). */
int UPDTMountRootPartition(const char *szDevice);

/* Mounts the disk's system partition at "/tmpRoot" (UPDTMountRootPartition):
 * 0, -1 when its device cannot be found, or the failing command's non-zero
 * exit code. The caller logs the failure in its own words. */
int UPDTMountSystemPartition(void);

/* Removes szFile from the second boot partition under the boot lock: 0 when
 * removed or absent, -1 when the partition could not be mounted or no shell
 * was started, the positive wait status when the remove command failed. */
int UPDTRemoveBootFile(const char *szFile);

/* 0 when szFolder's checksum list verifies, else -1. */
int ZARNBootVerifyPatch(const char *szFolder);

/* Saves the working directory in gUpdtState.fdSavedDir (closing one saved
 * before) and enters the package directory: on the first call the folder of
 * the updater's path, or "upd@te" on the volume for a bare name, whose
 * absolute path then becomes the package directory and whose descriptor is
 * kept in gUpdtState.fdPackageDir; later calls enter that descriptor, never
 * the path again. 0; UPDT_EXIT_NO_SAVED_DIR when "." cannot be opened;
 * UPDT_EXIT_NO_PACKAGE_DIR when the package directory cannot be entered or
 * its absolute path cannot be read (updater_exit_codes.h). */
int UPDTEnterPackageDir(void);

/* A new descriptor (O_CLOEXEC) of the folder szDir: this run's package
 * folder as it was entered when szDir names it, whatever is renamed or
 * linked at its path since; any other folder opened by its path. -1 with
 * errno kept. */
int UPDTPackageDirOpen(const char *szDir);

/* The path by which a reader in this process takes the folder szDir: when
 * szDir names this run's package folder, the folder as it was entered: "."
 * while it is the working directory, else "/proc/self/fd/<n>" in szOut
 * (cbOut bytes); any other folder, szDir itself. */
const char *UPDTPackageDirFor(const char *szDir, char *szOut, size_t cbOut);

/* A path to szName inside this run's package folder as it was entered, for
 * a reader in this process (UPDTPackageDirFor); with forChild, one that a
 * program the updater starts can take too, from any working directory,
 * while the updater runs ("/proc/<pid>/fd/<n>/<szName>"). Before the folder
 * was entered, "<package dir>/<szName>". 0, or -1 when it does not fit
 * cbOut. */
int UPDTPackagePath(const char *szName, int forChild, char *szOut, size_t cbOut);

/* The boot-image table's template, UPDT_BOOT_IMAGE_ROWS rows; every field but
 * the names and required is 0. The flash phase works on a copy. */
extern const UPDT_BOOT_IMAGE gUpdtBootImageTemplate[UPDT_BOOT_IMAGE_ROWS];

/* The four operations on the boot-image table. They work on the second boot
 * partition mounted at "/tmp/bootmnt" with the package directory as the
 * working directory. */

/* Fills in_package and size: 0, or -1 when a required file is missing or a
 * file cannot be examined. */
int ZARNBootInitPatch(UPDT_BOOT_IMAGE *pTable, int count);
/* Copies the partition's files that the package replaces into the volume's
 * "zarnb@ckup", flushed, and then records the update's state beside it
 * (updater_state.h): 0, or -1 when the folder cannot be made, a file cannot
 * be copied whole (a required one missing included), or the state of an
 * unfinished update stands. */
int ZARNBootBackupPatch(UPDT_BOOT_IMAGE *pTable, int count);
/* Installs the package's files, each through a temporary name on the
 * partition, and, unless isSmallUpdate, their checksum lines (picked by an
 * exact match of the file-name field) as the partition's list: 0, -1 when a
 * file cannot be written or has no line, or the version reader's code when
 * a version record cannot be read. */
int ZARNBootInstallPatch(UPDT_BOOT_IMAGE *pTable, int count, int isSmallUpdate);
/* Puts back, row by row, what the backup took (removing what the partition
 * did not have), each read back; clears the state when every row is back.
 * 0, or -1 when a row was not restored or no whole backup stands. */
int ZARNBootRestorePatch(UPDT_BOOT_IMAGE *pTable, int count);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
