/*
 * Running a program that may hang, for at most a given time. Both calls
 * start the program in a session of its own; one that has not ended when
 * the time is up is killed together with its process group and reaped, and
 * the call fails as when the program could not be started.
 */
#ifndef YLIBC_PROC_BOUNDED_H
#define YLIBC_PROC_BOUNDED_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* YLIBCExec (flags 0xBB, the arguments up to the first NULL) that waits at
 * most msTimeout: the exit code, or -1 with the record set when the program
 * could not run, ended by a signal or was still running. */
ZARNCORE_API int YLIBCExecBounded(int msTimeout, const char *szPath, const char *szArg1,
                                  const char *szArg2, const char *szArg3, const char *szArg4);

/* Runs szPath with the arguments up to the first NULL, its standard output
 * into a pipe, standard input and error on "/dev/null", and reads all of its
 * output; at most msTimeout for the whole run. The first line goes into
 * szLine (its line feed left out, cut to cbLine - 1 characters), the rest is
 * dropped; *pHasLine tells whether any output came. The raw wait status, or
 * -1 with the record set when the program could not be started or was still
 * running. */
ZARNCORE_API int YLIBCPopenLineBounded(int msTimeout, char *szLine, int cbLine, int *pHasLine,
                                       const char *szPath, ...);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_PROC_BOUNDED_H */
