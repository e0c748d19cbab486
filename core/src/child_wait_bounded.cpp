// Waiting for a child for at most a given time. The child is looked at
// every few milliseconds: the programs waited for this way take seconds, and
// no signal handler or thread of ours may be left in the caller.

#include "child_wait_bounded.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "child_wait.h"

namespace {

constexpr long kLookEveryNs = 5 * 1000 * 1000;

}  // namespace

int MsUntil(BoundedClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BoundedClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void ChildKill(pid_t pid) {
  // The group first: the child's own children may hold its pipe.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status;
  ChildWait(pid, &status);
}

bool ChildWaitBounded(pid_t pid, int *status, BoundedClock::time_point deadline) {
  for (;;) {
    pid_t rc = waitpid(pid, status, WNOHANG);
    if (rc == pid) return true;
    if (rc < 0 && errno == ECHILD) {
      *status = 0;
      return true;
    }
    if (rc < 0 && errno != EINTR) break;
    if (BoundedClock::now() >= deadline) break;
    struct timespec pause = {0, kLookEveryNs};
    nanosleep(&pause, nullptr);
  }
  ChildKill(pid);
  return false;
}
