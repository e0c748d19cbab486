// Waiting for children that the library started.

#include "child_wait.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "proc_popen.h"

namespace {

// What the open windows changed in the SIGCHLD action.
struct SigchldChange {
  bool wasIgnored = false;    // the handler was SIG_IGN and is now SIG_DFL
  bool hadNoCldWait = false;  // SA_NOCLDWAIT was set and is now cleared
  bool Any() const { return wasIgnored || hadNoCldWait; }
};

// Guarded by the library's popen lock, which every forked child starts with
// free.
int g_openWindows = 0;
SigchldChange g_change;

SigchldChange MakeWaitable() {
  SigchldChange change;
  struct sigaction act;
  if (sigaction(SIGCHLD, nullptr, &act) != 0) return change;
  change.wasIgnored = act.sa_handler == SIG_IGN;
  change.hadNoCldWait = (act.sa_flags & SA_NOCLDWAIT) != 0;
  if (!change.Any()) return change;
  if (change.wasIgnored) act.sa_handler = SIG_DFL;
  act.sa_flags &= ~SA_NOCLDWAIT;
  if (sigaction(SIGCHLD, &act, nullptr) != 0) return SigchldChange{};
  return change;
}

// Keeps the rest of the action as it is now.
void Restore(const SigchldChange &change) {
  if (!change.Any()) return;
  struct sigaction act;
  if (sigaction(SIGCHLD, nullptr, &act) != 0) return;
  if (change.wasIgnored) act.sa_handler = SIG_IGN;
  if (change.hadNoCldWait) act.sa_flags |= SA_NOCLDWAIT;
  sigaction(SIGCHLD, &act, nullptr);
}

}  // namespace

pid_t ChildWait(pid_t pid, int *status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void WaitableWindowOpen() {
  YLIBCPopenListLock();
  if (g_openWindows++ == 0) g_change = MakeWaitable();
  YLIBCPopenListUnlock();
}

void WaitableWindowClose() {
  int savedErrno = errno;
  YLIBCPopenListLock();
  if (--g_openWindows == 0 && g_change.Any()) {
    Restore(g_change);
    g_change = SigchldChange{};
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  YLIBCPopenListUnlock();
  errno = savedErrno;
}

namespace {

// Runs in the child of every fork in the process. Only sigaction is called
// here, which is safe whatever the other threads of the parent were doing.
void ForgetWindowsInChild() {
  if (g_openWindows > 0) Restore(g_change);
  g_openWindows = 0;
  g_change = SigchldChange{};
}

__attribute__((constructor)) void WaitableWindowForkHandlerInit() {
  pthread_atfork(nullptr, nullptr, ForgetWindowsInChild);
}

}  // namespace
