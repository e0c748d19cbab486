// Whether a process exists.

#include <signal.h>

#include <cerrno>

#include "ylibc_proc.h"

// Ids of 0 and below would ask about process groups, not one process.
extern "C" ZARNCORE_API int YLIBCProcAlive(pid_t pid) {
  if (pid <= 0) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
