/*
 * The backup of a boot partition's files in the volume's "zarnb@ckup", with
 * the update's state (updater_state.h) that says it is whole. The partition
 * is mounted at "/tmp/bootmnt" by the caller.
 */
#ifndef UPDATER_BOOT_BACKUP_H
#define UPDATER_BOOT_BACKUP_H

#include "updater_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What putting a backup back came to. */
typedef enum UPDT_RESTORE_RESULT {
  UPDT_RESTORE_DONE = 0,     /* the old set is back (or nothing was half done) */
  UPDT_RESTORE_FAILED = -1,  /* a file could not be put back; state and backup stay */
  UPDT_RESTORE_UNUSABLE = -2 /* the backup is not whole: nothing was changed */
} UPDT_RESTORE_RESULT;

/* Copies the count files pNames (relative to "/tmp/bootmnt") of szDevice
 * into a fresh backup folder, flushes them and then records the state with
 * their sizes and sums. A file the partition lacks is recorded as absent,
 * unless pRequired says it must be there. Refused (-1) while the state of an
 * earlier update stands: that backup is the only copy of the old set. */
int UPDTBootBackupTake(const char *szDevice, const char *const *pNames, const int *pRequired,
                       int count);

/* Puts the whole set of pState back onto "/tmp/bootmnt", where szDevice is
 * mounted: removes the leftovers of cut replacements, checks that every
 * saved file is in the backup whole (else changes nothing), checks that the
 * partition has room for the set, then restores each file that does not
 * already hold its saved bytes, and clears the state. */
UPDT_RESTORE_RESULT UPDTBootBackupRestoreSet(const UPDT_BACKUP_STATE *pState,
                                             const char *szDevice);

/* A run that finds the state of a cut update puts the whole old set back on
 * its partition (mounting it under the boot lock) and clears the state. */
UPDT_RESTORE_RESULT UPDTBootBackupRecover(void);

/* Replaces szDir/szName on a boot partition with a copy of szSource while
 * the backup of its old file and the state stand. Where no copy fits beside
 * the old file, the old file is removed first when the backup and state
 * lie on a file system that outlasts a power cut; on one that a power cut
 * empties (tmpfs, ramfs) they are no backup, and the copy is written over
 * the old file instead. 0 or -1. */
int UPDTBootReplaceFile(const char *szSource, const char *szDir, const char *szName);

/* Removes the backup folder, unless the state says it is still needed. */
void UPDTBootBackupRemove(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_BOOT_BACKUP_H */
