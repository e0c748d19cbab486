/*
 * Reading the version records: of an installed system under a root, and of
 * the update package in its directory. Both return 0, or -1 with the reason
 * in *err, which the update flow turns into its exit code. And the check a
 * caller runs before an update, which explains its objections to the user.
 */
#ifndef UPDATER_UTIL_H
#define UPDATER_UTIL_H

#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes stored in *err. */
enum {
  UPDT_ERR_SYS_VERSION = 6,   /* system version unreadable or invalid */
  UPDT_ERR_PATCH_VERSION = 7, /* package VERSION missing, unreadable or invalid */
  UPDT_ERR_SYS_UNIQUE = 8,    /* system platform id unreadable */
  UPDT_ERR_PATCH_UNIQUE = 9   /* package platform id unreadable */
};

/* root: "/" for the running system, "/tmpRoot" for the mounted system partition. */
int UPDTGetSysInfo(const char *root, UPDT_SYS_INFO *info, int *err);
/* dir: the update package directory. */
int UPDTGetPatchInfo(const char *dir, UPDT_PATCH_INFO *info, int *err);

/* Exit codes of the pre-update check. */
enum {
  UPDT_PRECHECK_HOST_ZEM = 59,     /* the host's operating system is too old */
  UPDT_PRECHECK_HOST_FAILED = 60,  /* the host could not be checked */
  UPDT_PRECHECK_REASON = 62,       /* "/tmp/customized_reason" tells why, or the check failed */
  UPDT_PRECHECK_HOST_PACKAGE = 63  /* the host's virtualization package is too old */
};

/* Whether the package beside the updater may be applied: 0, or one of the
 * codes above. Changes nothing but "/tmp/customized_reason". */
int UPDTPreCheck(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_UTIL_H */
