/*
 * Pipes to programs started by absolute path with an argument list, without
 * a shell. Mode letters: "r" or "w" (exactly one), "e" keeps close-on-exec on
 * the caller's end, "p" runs the program as its file's owner, and with "r"
 * "B" sends standard output and error into the pipe, "E" standard error only.
 */
#ifndef YLIBC_POPEN_H
#define YLIBC_POPEN_H

#include <stdio.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stream, or NULL with the record set; the arguments end at the first NULL. */
ZARNCORE_API FILE *YLIBCPopen(const char *szPath, const char *szMode, ...);
/* The same with a ready argument vector, passed to the program unchanged. */
ZARNCORE_API FILE *YLIBCPopenv(const char *szPath, const char *szMode, char *const argv[]);
/* Closes the stream and waits: the raw wait status (the real one, whatever
 * the caller's SIGCHLD action and whoever reaped its children), 0 when it
 * is lost (a stream closed in a child of the process that opened it), -1
 * with the record set, also when the program's status is unknown because
 * the process that waits for it was killed first. The caller's signal
 * actions are never changed. */
ZARNCORE_API int YLIBCPclose(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_POPEN_H */
