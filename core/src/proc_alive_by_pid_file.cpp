// Whether the process named in a pid file is alive. A daemon asks this before
// it writes its own pid file, so anything that does not name another live
// process counts as "not alive": no file, something that is not a regular
// file, no number, a pid of 0 or less (kill() would address a whole process
// group), or the caller's own pid (left by a former run that had our pid).
// A file that another process holds locked is alive whatever it says: its
// owner may be between emptying it and writing its number.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "proc_pid_file_lock.h"
#include "ylibc_error.h"
#include "ylibc_pid_file.h"

namespace {

// The locking owner of the file or else the pid at its start; 0 for none.
pid_t ReadPid(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  pid_t holder = regular ? zarncore::PidFileLockHolder(fd) : 0;
  ssize_t n = regular && holder == 0 ? read(fd, text, sizeof text - 1) : -1;
  close(fd);
  if (holder > 0) return holder;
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
  // Reading our own file would drop our lock on it.
  if (zarncore::PidFileHeldHere(path)) return 0;
  pid_t pid = ReadPid(path);
  if (pid <= 0 || pid == getpid()) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
