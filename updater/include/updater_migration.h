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

/* Run with the package directory as working directory: 0, or -1 when the
 * copy could not be made (the reason is logged). "/tmpRoot" is unmounted on
 * every return. */
int UPDTBackupSystemMigration(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MIGRATION_H */
