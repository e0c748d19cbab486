/*
 * Placing the package's payloads on the volume under the names from which
 * the next boot installs them, and the database dump that systems of older
 * builds need before that.
 */
#ifndef UPDATER_STAGE_H
#define UPDATER_STAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Run with the package directory as working directory: 0, or -1 after the
 * system archive could not be staged (or a staged name it writes could not
 * be freed), when everything staged so far has been taken off the volume
 * again. What stood at a staged name before the run is never deleted: it
 * is set aside whole as "<staged name>.kept" (or the random name beside
 * it), with one line that says where. */
int UPDTStagePayloads(void);

/* Takes this run's payloads off their staged names: what this run moved
 * goes back into its package and the archive it unpacked is removed; what
 * its staging set aside goes back on its name ("put <path> back as <path>")
 * and anything else there (a payload this run did not stage) stays where it
 * is, so that the volume goes with the boot partition a rollback restores;
 * failures are logged only. */
void UPDTRemoveUpgradeFiles(void);

/* Makes the dump script of an installed build up to 5873, before the update
 * changes anything: 0 when it stands or no dump is needed, -1 (logged) when
 * it cannot be made, and the update must not go on without its dump. */
int UPDTPrepareDatabaseDump(void);

/* Dumps the databases of an installed build up to 5873 with the script made
 * by UPDTPrepareDatabaseDump (made here when it was not); failures of the
 * dump itself are only logged. */
void UPDTDumpDatabase(void);

/* Removes the dump script of a run that ends before its dump. */
void UPDTDropDatabaseDump(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_STAGE_H */
