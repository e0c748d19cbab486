/*
 * Starting and watching processes: a fork whose child is prepared by a word
 * of flag bits, running a program by absolute path and waiting for its exit
 * code, a liveness test, a pid-file reader, and fgets and write wrappers that
 * try again when a signal interrupts them.
 */
#ifndef YLIBC_PROC_H
#define YLIBC_PROC_H

#include <stdio.h>
#include <sys/types.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Bits of the fork flag word. The child carries out the steps of the set bits
 * in this order, whatever the order of the bits: 0x80, 0x08, 0x02/0x04, 0x01,
 * 0x04, then the double fork 0x40, then 0x20 and 0x10 in the grandchild.
 */
typedef int YLIBC_FORK_FLAGS;
enum {
  YLIBC_FORK_NULL_STDIO = 0x01,     /* descriptors 0, 1 and 2 onto "/dev/null" */
  YLIBC_FORK_CLOSE_LOCKS = 0x02,    /* close the thread's open lock files */
  YLIBC_FORK_CLOSE_FDS = 0x04,      /* lock files and every descriptor from 3 up */
  YLIBC_FORK_CLEAR_ENV = 0x08,      /* empty environment, "PATH" kept */
  YLIBC_FORK_CHDIR_ROOT = 0x10,     /* working folder "/" */
  YLIBC_FORK_NEW_SESSION = 0x20,    /* setsid */
  YLIBC_FORK_DOUBLE = 0x40,         /* a grandchild that nobody has to reap */
  YLIBC_FORK_NORMAL_PRIORITY = 0x80, /* nice value 0 */
  YLIBC_FORK_OWNER_CREDS = 0x100    /* YLIBCExecl only: run as the file's owner */
};

/* -1 when the fork fails; 0 in the child (the grandchild with
 * YLIBC_FORK_DOUBLE); in the parent the child's id, or with YLIBC_FORK_DOUBLE
 * 1 once the middle child ended well. */
ZARNCORE_API int YLIBCProcForkEx(YLIBC_FORK_FLAGS flags);

/* Runs szPath with the arguments up to the first NULL and waits for it: its
 * exit code, 0 when someone else reaped it, or -1 with the record set. */
ZARNCORE_API int YLIBCExecl(const char *szPath, YLIBC_FORK_FLAGS flags, ...);

/* YLIBCExecl with flags 0xBB; the arguments end at the first NULL. */
ZARNCORE_API int YLIBCExec(const char *szPath, const char *szArg1, const char *szArg2,
                           const char *szArg3, const char *szArg4);

/* A plain fork whose child has descriptors 0, 1 and 2 on "/dev/null". */
ZARNCORE_API int YLIBCProcFork(void);

/* 1 when a process with this id exists, else 0. */
ZARNCORE_API int YLIBCProcAlive(pid_t pid);

/* The id at the start of a pid file; 0 when none stands there; -1 when the
 * file cannot be opened. */
ZARNCORE_API int YLIBCProcPidFileRead(const char *szPath);

/* fgets and write, tried again when interrupted; errno is left unchanged. */
ZARNCORE_API char *YLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
ZARNCORE_API ssize_t YLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_PROC_H */
