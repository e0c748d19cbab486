// A fork whose child is prepared by a word of flag bits.
//
// With the double fork the caller waits only for a short-lived middle child;
// the grandchild is adopted and reaped by init, so a caller that runs each
// piece of work this way never collects zombies and never blocks on it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_wait.h"
#include "proc_child_setup.h"
#include "ylibc_error.h"
#include "ylibc_lock.h"
#include "ylibc_log.h"
#include "ylibc_proc.h"

namespace {

bool Has(YLIBC_FORK_FLAGS flags, int bit) { return (flags & bit) != 0; }

// "PATH" is copied before the environment goes: clearenv may free the
// storage that getenv pointed into.
void ClearEnvironmentKeepingPath() {
  const char *path = getenv("PATH");
  char *kept = path != nullptr ? strdup(path) : nullptr;
  clearenv();
  if (kept != nullptr) {
    setenv("PATH", kept, 1);
    free(kept);
  }
}

// The steps that run before the double fork, so the grandchild inherits them.
void PrepareChild(YLIBC_FORK_FLAGS flags) {
  if (Has(flags, YLIBC_FORK_NORMAL_PRIORITY)) setpriority(PRIO_PROCESS, 0, 0);
  if (Has(flags, YLIBC_FORK_CLEAR_ENV)) ClearEnvironmentKeepingPath();
  if (Has(flags, YLIBC_FORK_CLOSE_LOCKS | YLIBC_FORK_CLOSE_FDS)) YLIBCFileLockTableCloseAll();
  if (Has(flags, YLIBC_FORK_NULL_STDIO)) ProcNullOnto(true, true, true);
  if (Has(flags, YLIBC_FORK_CLOSE_FDS)) ProcCloseDescriptorsFrom(3);
}

// In the middle child: returns only in the grandchild. The middle child ends
// with _exit so that no exit handler runs and no buffer is written twice.
void ForkGrandchild() {
  pid_t pid = fork();
  if (pid < 0) {
    YLIBC_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
    _exit(255);
  }
  if (pid > 0) _exit(0);
  usleep(1);
}

// The caller's side of the double fork: 1 once the middle child ended with
// code 0 (or was reaped elsewhere), -1 otherwise.
int WaitMiddleChild(pid_t pid) {
  int status = 0;
  if (ChildWait(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
  return ((status >> 8) & 0xFF) == 0 ? 1 : -1;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCProcForkEx(YLIBC_FORK_FLAGS flags) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_FORK);
    return -1;
  }
  if (pid > 0) return Has(flags, YLIBC_FORK_DOUBLE) ? WaitMiddleChild(pid) : pid;

  PrepareChild(flags);
  if (Has(flags, YLIBC_FORK_DOUBLE)) ForkGrandchild();
  if (Has(flags, YLIBC_FORK_NEW_SESSION)) setsid();
  if (Has(flags, YLIBC_FORK_CHDIR_ROOT) && chdir("/") != 0) {
    // A child that cannot reach "/" goes on where it is.
  }
  return 0;
}
