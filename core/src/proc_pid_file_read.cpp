// Reading the process id at the start of a pid file.

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "proc_pid_file_lock.h"
#include "ylibc_proc.h"

// Only 1 to INT_MAX is a process id: anything else read as an int would be 0
// or negative, which callers would pass on to kill() as a process group.
extern "C" ZARNCORE_API int YLIBCProcPidFileRead(const char *szPath) {
  if (szPath == nullptr) return -1;
  // Our own locked pid file names us; opening it would drop the lock.
  if (zarncore::PidFileHeldHere(szPath)) return static_cast<int>(getpid());
  FILE *fp = fopen(szPath, "re");
  if (fp == nullptr) return -1;
  unsigned int pid = 0;
  int scanned = fscanf(fp, "%u\n", &pid);
  fclose(fp);
  if (scanned != 1 || pid == 0 || pid > INT_MAX) return 0;
  return static_cast<int>(pid);
}
