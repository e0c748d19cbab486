/*
 * Single entries of a checksum list ("checksum.zarn": checksum, size, path,
 * position, sample sum): the line that names a file, and whether a file
 * still matches its line.
 */
#ifndef UPDATER_CHECKSUM_H
#define UPDATER_CHECKSUM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first line of szList whose path field is exactly szName, without its
 * line feed, into szLine: 1; 0 when no line names it; -1 when the list
 * cannot be read or the line does not fit. */
int UPDTChecksumLineGet(const char *szList, const char *szName, char *szLine, size_t cbLine);

/* The first line that "/usr/bin/cksum -o 3" prints for szPath, without its
 * line feed: 0, or -1 when the tool fails, prints nothing or too much. */
int UPDTChecksumToolLine(const char *szPath, char *szLine, size_t cbLine);

/* 0 when the file at szPath has the checksum, size and sample that the
 * entry line szLine gives, else -1. */
int UPDTChecksumEntryVerify(const char *szLine, const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_CHECKSUM_H */
