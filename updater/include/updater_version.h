/*
 * The version gate between an installed system and an update package, and
 * the order of two dotted version texts.
 */
#ifndef UPDATER_VERSION_H
#define UPDATER_VERSION_H

#include "updater_exit_codes.h"
#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the package may be applied, -1 with the reason in *error, one of
 * the updater's exit codes (updater_exit_codes.h): UPDT_EXIT_BUILD_ORDER,
 * UPDT_EXIT_MAJOR or UPDT_EXIT_INTERMEDIATE. */
int UPDTCheckVersion(const UPDT_SYS_INFO *system, const UPDT_PATCH_INFO *patch,
                     int networkInstall, int allowEqual, int *error);

/* The release an installed system too old for the gate must reach first
 * ("2.1" to "6.0-7321"). */
const char *UPDTIntermediateRelease(const UPDT_SYS_INFO *system);

/* 1 when a is the higher version, -1 when b is, 0 when equal or a text is NULL. */
int UPDTVersionStringCompare(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_VERSION_H */
