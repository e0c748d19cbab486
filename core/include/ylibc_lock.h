/*
 * The per-thread table of the library's 28 lock files under
 * "/run/zarnsdk/lock/", one bit of a 32-bit mask each. A thread's table is
 * made on first use and released when the thread ends; every forked child
 * starts with an empty table, so it holds none of its parent's lock files.
 */
#ifndef YLIBC_LOCK_H
#define YLIBC_LOCK_H

#include <stdint.h>
#include <stdio.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry; a table is an array of them ended by an entry with lockBit 0. */
typedef struct YLIBCFileLockTable {
  FILE *fp;         /* the lock file's stream, or NULL while closed */
  const char *path; /* "/run/zarnsdk/lock/..." ("" in the end entry) */
  uint32_t lockBit; /* the bit naming this file in a lock mask; 0 ends the table */
  int refCount;
  int lockCount;
} YLIBCFileLockTable;

enum { YLIBC_LOCK_TABLE_FILES = 28 };

/* The calling thread's table, made on first use; NULL with the record set. */
ZARNCORE_API YLIBCFileLockTable *YLIBCFileLockTableGet(void);
/* Closes every open file of the calling thread's table: 0, or -1. */
ZARNCORE_API int YLIBCFileLockTableCloseAll(void);
/* Fork child handler: empties the forking thread's table in the child. */
ZARNCORE_API void YLIBCFileLockTableForkChild(void);
/* Thread-exit destructor: closes the table's files and frees it. */
ZARNCORE_API void YLIBCFileLockTableFree(void *pTable);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_LOCK_H */
