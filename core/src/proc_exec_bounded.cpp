// Running a program and waiting for its exit code for at most a given time.

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "child_wait.h"
#include "child_wait_bounded.h"
#include "proc_child_setup.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"
#include "ylibc_proc_bounded.h"

namespace {

// As YLIBCExec starts its programs; the new session makes the program the
// leader of a process group that a kill at the deadline can end whole.
constexpr YLIBC_FORK_FLAGS kExecFlags = 0xBB;

char **Argv(const char *szPath, ...) {
  va_list args;
  va_start(args, szPath);
  char **argv = ProcArgvBuild(szPath, args);
  va_end(args);
  return argv;
}

int RunBounded(const char *szPath, char **argv, int msTimeout) {
  auto deadline = BoundedClock::now() + std::chrono::milliseconds(msTimeout);
  pid_t pid = YLIBCProcForkEx(kExecFlags);
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(szPath, argv);
    _exit(255);
  }
  int status = 0;
  if (!ChildWaitBounded(pid, &status, deadline)) return -1;
  if ((status & 0x7F) != 0) return -1;  // ended by a signal
  return (status >> 8) & 0xFF;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCExecBounded(int msTimeout, const char *szPath,
                                             const char *szArg1, const char *szArg2,
                                             const char *szArg3, const char *szArg4) {
  if (szPath == nullptr || msTimeout <= 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char **argv = Argv(szPath, szArg1, szArg2, szArg3, szArg4, static_cast<char *>(nullptr));
  if (argv == nullptr) return -1;
  WaitableWindowOpen();
  int result = RunBounded(szPath, argv, msTimeout);
  WaitableWindowClose();
  free(argv);
  if (result < 0) YLIBC_ERR_SET(YLIBC_ERR_SYSTEM);
  return result;
}
