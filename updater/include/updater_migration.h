/*
 * The System Migration copy: the package's boot images and other plain
 * files, with their checksum lines, kept in ".zarn/patch" on the system
 * partition so that a later migration can recover from them.
 */
#ifndef UPDATER_MIGRATION_H
#define UPDATER_MIGRATION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Run with the package directory as working directory: 0 once the new copy
 * is verified and in place, or -1 when it could not be made (the reason is
 * logged), when the copy already there is left as it was. "/tmpRoot" is
 * unmounted on every return. */
int UPDTBackupSystemMigration(void);

/* After a failed update: puts back the copy that this run's
 * UPDTBackupSystemMigration replaced, if it replaced one. */
void UPDTRestoreSystemMigration(void);

/* After the old boot set of a cut update was put back: puts back the copy
 * that the cut run's swap replaced, if it swapped. */
void UPDTRecoverSystemMigration(void);

/* After an update that ended well: removes the copy this run replaced. */
void UPDTSystemMigrationDone(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MIGRATION_H */
