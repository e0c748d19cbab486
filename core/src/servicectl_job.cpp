// Stopping and starting a service job through the system's service-control
// tool. The tool is started by absolute path with an argument vector (no
// shell sees the job name) in a process group of its own, and waited for
// with a bound: a tool that hangs is killed with everything it started, so
// the caller (which has frozen file systems at that point) never hangs with
// it.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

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

// Waits for pid until the bound; false on time-out or a failed wait.
bool WaitBounded(pid_t pid, int *status) {
  long long deadline = NowNanoseconds() + kWaitSeconds * 1000000000LL;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (NowNanoseconds() >= deadline) return false;
    struct timespec pause = {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

void KillAndReap(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int RunTool(const char *action, const char *job) {
  if (job == nullptr || job[0] == '\0' || job[0] == '-') {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char *const argv[] = {const_cast<char *>("zarnservicectl"), const_cast<char *>(action),
                        const_cast<char *>(job), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_FORK);
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    execv(kTool, argv);
    _exit(127);
  }
  setpgid(pid, pid);
  int status = 0;
  if (!WaitBounded(pid, &status)) {
    KillAndReap(pid);
    YLIBC_ERR_SET(YLIBC_ERR_SYSTEM);
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    YLIBC_ERR_SET(YLIBC_ERR_SYSTEM);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicectlJobStop(const char *job) { return RunTool("--stop", job); }

extern "C" ZARNCORE_API int YLIBServicectlJobStart(const char *job) {
  return RunTool("--start", job);
}
