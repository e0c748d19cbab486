/*
 * Reading the version records: of an installed system under a root, and of
 * the update package in its directory. Both return 0, or -1 with the reason
 * in *err, which the update flow turns into its exit code. And the check a
 * caller runs before an update, which explains its objections to the user.
 */
#ifndef UPDATER_UTIL_H
#define UPDATER_UTIL_H

#include "updater_exit_codes.h"
#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The codes stored in *err (updater_exit_codes.h): UPDT_EXIT_SYS_VERSION
 * and UPDT_EXIT_SYS_UNIQUE for the system, UPDT_EXIT_PATCH_VERSION and
 * UPDT_EXIT_PATCH_UNIQUE for the package. */

/* root: "/" for the running system, "/tmpRoot" for the mounted system partition. */
int UPDTGetSysInfo(const char *root, UPDT_SYS_INFO *info, int *err);
/* dir: the update package directory. */
int UPDTGetPatchInfo(const char *dir, UPDT_PATCH_INFO *info, int *err);

/* Whether the package beside the updater may be applied: 0, or one of the
 * pre-update check's exit codes (UPDT_EXIT_PRECHECK_*, updater_exit_codes.h).
 * Changes nothing but "/tmp/customized_reason". */
int UPDTPreCheck(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_UTIL_H */
