// Waiting for children that the library started.

#include "child_wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

pid_t ChildWait(pid_t pid, int *status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

SigchldChange SigchldMakeWaitable() {
  SigchldChange change;
  struct sigaction act;
  if (sigaction(SIGCHLD, nullptr, &act) != 0) return change;
  change.wasIgnored = act.sa_handler == SIG_IGN;
  change.hadNoCldWait = (act.sa_flags & SA_NOCLDWAIT) != 0;
  if (!change.wasIgnored && !change.hadNoCldWait) return change;
  if (change.wasIgnored) act.sa_handler = SIG_DFL;
  act.sa_flags &= ~SA_NOCLDWAIT;
  if (sigaction(SIGCHLD, &act, nullptr) != 0) return SigchldChange{};
  return change;
}

void SigchldRestore(const SigchldChange &change) {
  if (!change.wasIgnored && !change.hadNoCldWait) return;
  struct sigaction act;
  if (sigaction(SIGCHLD, nullptr, &act) != 0) return;
  if (change.wasIgnored) act.sa_handler = SIG_IGN;
  if (change.hadNoCldWait) act.sa_flags |= SA_NOCLDWAIT;
  sigaction(SIGCHLD, &act, nullptr);
}
