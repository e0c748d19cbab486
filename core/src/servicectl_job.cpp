// Stopping and starting a service job through the system's service-control
// tool. The tool is started by absolute path with an argument vector (no
// shell sees the job name) in a process group of its own, and waited for
// with a bound: a tool that hangs is killed with everything it started, so
// the caller (which has frozen file systems at that point) never hangs with
// it. While it runs it stays waitable whatever the caller's SIGCHLD action,
// so that its real status is seen.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "child_wait.h"
#include "ylibc_error.h"
#include "ylibc_servicectl.h"

namespace {

constexpr char kTool[] = "/usr/zarn/sbin/zarnservicectl";
constexpr int kWaitSeconds = 20;
constexpr long kPollNanoseconds = 10 * 1000 * 1000;

long long NowNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

enum class Outcome { kExited, kReapedElsewhere, kTimedOut, kFailed };

// Waits for pid until the bound.
Outcome WaitBounded(pid_t pid, int *status) {
  long long deadline = NowNanoseconds() + kWaitSeconds * 1000000000LL;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return Outcome::kExited;
    if (done < 0 && errno == ECHILD) return Outcome::kReapedElsewhere;
    if (done < 0 && errno != EINTR) return Outcome::kFailed;
    if (NowNanoseconds() >= deadline) return Outcome::kTimedOut;
    struct timespec pause = {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

// The group is signalled only while its leader is still our child, running
// or not yet reaped: only then can its id not have passed to another
// process. A SIGCHLD handler of the caller could reap it between the check
// and the signal, so the signal is held off for that moment.
void KillAndReap(pid_t pid) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &old);
  siginfo_t info;
  bool ours = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (ours && kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int status;
  if (ours) ChildWait(pid, &status);
}

// 0 for a tool that ended with 0, or that someone else reaped (its end is
// all that can be known then, as for the exec path).
int Judge(pid_t pid) {
  int status = 0;
  switch (WaitBounded(pid, &status)) {
    case Outcome::kExited:
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
      break;
    case Outcome::kReapedElsewhere:
      return 0;
    case Outcome::kTimedOut:
      KillAndReap(pid);
      break;
    case Outcome::kFailed:
      break;
  }
  YLIBC_ERR_SET(YLIBC_ERR_SYSTEM);
  return -1;
}

int RunTool(const char *action, const char *job) {
  if (job == nullptr || job[0] == '\0' || job[0] == '-') {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char *const argv[] = {const_cast<char *>("zarnservicectl"), const_cast<char *>(action),
                        const_cast<char *>(job), nullptr};
  WaitableWindowOpen();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execv(kTool, argv);
    _exit(127);
  }
  int result = -1;
  if (pid < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_FORK);
  } else {
    setpgid(pid, pid);
    result = Judge(pid);
  }
  WaitableWindowClose();
  return result;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicectlJobStop(const char *job) { return RunTool("--stop", job); }

extern "C" ZARNCORE_API int YLIBServicectlJobStart(const char *job) {
  return RunTool("--start", job);
}
