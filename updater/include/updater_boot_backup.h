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

/* Copies the count files pNames (relative to "/tmp/bootmnt") of szDevice
 * into a fresh backup folder, flushes them and then records the state. A
 * file the partition lacks is recorded as absent, unless pRequired says it
 * must be there. Refused (-1) while the state of an earlier update stands:
 * that backup is the only copy of the old set. 0 or -1. */
int UPDTBootBackupTake(const char *szDevice, const char *const *pNames, const int *pRequired,
                       int count);

/* Puts one recorded file back onto "/tmp/bootmnt" (or removes it when it was
 * absent), read back against the backup: 0 or -1. */
int UPDTBootBackupRestoreRow(const UPDT_BACKUP_ROW *pRow);

/* A run that finds the state of a cut update puts the whole old set back on
 * its partition (mounting it under the boot lock) and clears the state.
 * 0 when nothing was half done or the set is back; -1 when it is not (the
 * state and the backup then stay). */
int UPDTBootBackupRecover(void);

/* Removes the backup folder, unless the state says it is still needed. */
void UPDTBootBackupRemove(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_BOOT_BACKUP_H */
