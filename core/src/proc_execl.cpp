// Running a program by absolute path and waiting for its exit code.
//
// The argument vector is built before the fork, so that the child allocates
// nothing between the fork and the exec. From the fork to the end of the
// wait, SIGCHLD is set so that the kernel keeps the child's status for us:
// with SIGCHLD ignored or SA_NOCLDWAIT set, it would reap the child itself
// and a failed program would look like success.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "child_wait.h"
#include "proc_child_setup.h"
#include "ylibc_cred.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

[[noreturn]] void ExecChild(const char *szPath, YLIBC_FORK_FLAGS flags, char **argv) {
  if ((flags & YLIBC_FORK_OWNER_CREDS) == 0 || ResetCredentialsByExecutableInternal(szPath, true)) {
    execv(szPath, argv);
  }
  _exit(255);
}

// The exit code, 0 when the child was reaped elsewhere, -1 on failure.
int RunAndWait(const char *szPath, YLIBC_FORK_FLAGS flags, char **argv) {
  pid_t pid = YLIBCProcForkEx(flags);
  if (pid < 0) return -1;
  if (pid == 0) ExecChild(szPath, flags, argv);
  int status = 0;
  if (ChildWait(pid, &status) < 0) return errno == ECHILD ? 0 : -1;
  if ((status & 0x7F) != 0) return -1;  // ended by a signal
  return (status >> 8) & 0xFF;
}

}  // namespace

extern "C" {

// The double fork is refused: its result in the parent is 1 or -1, not a
// child that could be waited for.
ZARNCORE_API int YLIBCExecl(const char *szPath, YLIBC_FORK_FLAGS flags, ...) {
  if (szPath == nullptr || flags < 0 || (flags & YLIBC_FORK_DOUBLE) != 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  va_list args;
  va_start(args, flags);
  char **argv = ProcArgvBuild(szPath, args);
  va_end(args);
  if (argv == nullptr) return -1;
  WaitableWindowOpen();
  int result = RunAndWait(szPath, flags, argv);
  WaitableWindowClose();
  free(argv);
  if (result < 0) YLIBC_ERR_SET(YLIBC_ERR_SYSTEM);
  return result;
}

ZARNCORE_API int YLIBCExec(const char *szPath, const char *szArg1, const char *szArg2,
                           const char *szArg3, const char *szArg4) {
  return YLIBCExecl(szPath, 0xBB, szArg1, szArg2, szArg3, szArg4, static_cast<char *>(nullptr));
}

}  // extern "C"
