/*
 * Checksum lists: the file "checksum.zarn" in a folder holds one line per
 * file of that folder, "checksum size path position sample-sum", and may end
 * with a totals line "#Zarncksum sizes positions sums". The checksum and size
 * are what "/usr/bin/cksum -o 3" prints for the file; the sample is four
 * bytes at an offset drawn by the writer, whose position (size plus offset)
 * and byte sum the verifier checks again.
 *
 * Unlike the rest of the library these functions return their failure code
 * (YLIBC_ERR_*, see ylibc_error.h) instead of storing it in the error record.
 */
#ifndef YLIBC_CHECKSUM_H
#define YLIBC_CHECKSUM_H

#include <stdint.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Samples the file at szPath (never following a link). *pPosition is the
 * stored position, or negative to draw a new offset; on success it becomes
 * the offset used, *pSum the sum of the sampled bytes and *pSize the size
 * counted. Nothing is written on failure. */
ZARNCORE_API int ZARNChecksumSampleGet(const char *szPath, int64_t *pPosition, int64_t *pSum,
                                       int64_t *pSize);

/* Verifies the list of szFolder as the system always does (not strict). */
ZARNCORE_API int ZARNChecksumVerifyDir(const char *szFolder);

/* Verifies the list of szFolder; strict demands a matching totals line. */
ZARNCORE_API int ZARNChecksumListVerify(const char *szFolder, int strict);

/* Compares the first two fields of "/tmp/cksum.tmp" with the texts given;
 * anything there but a regular file (a link, a FIFO) cannot be opened. The
 * verifiers above keep their reference line in memory and leave that path
 * alone. */
ZARNCORE_API int ZARNChecksumTmpCompare(const char *szChecksum, const char *szSize);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_CHECKSUM_H */
