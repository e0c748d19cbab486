// Whether the process named in a pid file is alive. A daemon asks this before
// it writes its own pid file, so anything that does not name another live
// process counts as "not alive": no file, something that is not a regular
// file, no number, a pid of 0 or less (kill() would address a whole process
// group), or the caller's own pid (left by a former run that had our pid).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ylibc_error.h"
#include "ylibc_pid_file.h"

namespace {

// The pid at the start of the file, or 0 when there is none.
pid_t ReadPid(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, text, sizeof text - 1) : -1;
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char *end = nullptr;
  errno = 0;
  long pid = strtol(text, &end, 10);
  bool whole = end != text && (*end == '\0' || *end == '\n');
  if (errno != 0 || !whole || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCProcAliveByPidFile(const char *path) {
  if (path == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  pid_t pid = ReadPid(path);
  if (pid <= 0 || pid == getpid()) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
