// A plain fork whose child's standard descriptors go to "/dev/null".

#include <unistd.h>

#include "proc_child_setup.h"
#include "ylibc_log.h"
#include "ylibc_proc.h"

extern "C" ZARNCORE_API int YLIBCProcFork(void) {
  pid_t pid = fork();
  if (pid < 0) {
    YLIBC_LOG(LOG_ERR, "fork error, errno=%m");
    return -1;
  }
  if (pid == 0) ProcNullOnto(true, true, true);
  return pid;
}
