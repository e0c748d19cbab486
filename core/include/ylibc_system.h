/*
 * The files of an unpacked update package that are not among its fixed
 * members: the boot images and whatever else a particular update carries.
 */
#ifndef YLIBC_SYSTEM_H
#define YLIBC_SYSTEM_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the result: a file name and its terminating NUL. */
#define ZARN_PATCH_FILE_ROW 64

/* Lists the regular files of szFolder, less the fixed members, into rows of
 * ZARN_PATCH_FILE_ROW bytes (cbPathInfo bytes in all) and counts them in
 * *pCount. 0, -1 for bad arguments, -5 when the folder cannot be opened, -7
 * when a name does not fit (the rows filled so far stay). */
ZARNCORE_API int ZARNSystemPatchFileGet(const char *szFolder, char rgszPathInfo[][ZARN_PATCH_FILE_ROW],
                                        int cbPathInfo, int *pCount);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_SYSTEM_H */
