// Reading the first line of a program's output, for at most a given time in
// all: the read and the wait both end at the deadline, so a program that
// never writes, never closes its output or never ends cannot hold the
// caller.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "child_wait.h"
#include "child_wait_bounded.h"
#include "proc_child_setup.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"
#include "ylibc_proc_bounded.h"

namespace {

// The first line of the output, cut to its buffer; what follows is dropped.
struct FirstLine {
  char *text;
  size_t room;  // characters it may hold, its NUL not counted
  size_t length = 0;
  bool any = false;
  bool ended = false;  // its line feed has come

  void Take(const char *bytes, size_t n) {
    any = any || n > 0;
    for (size_t i = 0; i < n && !ended; ++i) {
      if (bytes[i] == '\n') {
        ended = true;
      } else if (length < room) {
        text[length++] = bytes[i];
      }
    }
    text[length] = '\0';
  }
};

[[noreturn]] void RunChild(const char *szPath, char **argv, int out) {
  if (dup2(out, 1) < 0) _exit(127);
  ProcNullOnto(true, false, true);
  execv(szPath, argv);
  _exit(127);
}

// Reads the output up to its end; false when the deadline came first.
bool ReadAll(int fd, FirstLine *line, BoundedClock::time_point deadline) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, MsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char piece[512];
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    line->Take(piece, static_cast<size_t>(n));
  }
}

int RunBounded(const char *szPath, char **argv, int msTimeout, FirstLine *line) {
  auto deadline = BoundedClock::now() + std::chrono::milliseconds(msTimeout);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    YLIBC_ERR_SET(YLIBC_ERR_CREATE);
    return -1;
  }
  pid_t pid = YLIBCProcForkEx(YLIBC_FORK_NEW_SESSION);
  if (pid == 0) RunChild(szPath, argv, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  bool drained = ReadAll(fds[0], line, deadline);
  close(fds[0]);
  int status = 0;
  if (!drained) {
    ChildKill(pid);
  } else if (ChildWaitBounded(pid, &status, deadline)) {
    return status;
  }
  YLIBC_ERR_SET(YLIBC_ERR_SYSTEM);
  return -1;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCPopenLineBounded(int msTimeout, char *szLine, int cbLine,
                                                  int *pHasLine, const char *szPath, ...) {
  if (szLine == nullptr || cbLine <= 0 || pHasLine == nullptr || szPath == nullptr ||
      msTimeout <= 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  va_list args;
  va_start(args, szPath);
  char **argv = ProcArgvBuild(szPath, args);
  va_end(args);
  if (argv == nullptr) return -1;
  szLine[0] = '\0';
  FirstLine line{szLine, static_cast<size_t>(cbLine) - 1};
  WaitableWindowOpen();
  int result = RunBounded(szPath, argv, msTimeout, &line);
  WaitableWindowClose();
  free(argv);
  *pHasLine = line.any ? 1 : 0;
  return result;
}
