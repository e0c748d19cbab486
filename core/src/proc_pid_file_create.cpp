// Writing the caller's pid file and locking it for the caller's life.
//
// Two daemons started together can both find no live owner; the write lock
// decides which one runs. It is a record lock of the process: children do
// not inherit it, and it goes with the process however that ends, so a
// stale file never keeps a new daemon from starting. The lock sits on the
// file itself, so the number is rewritten in place, never renamed over it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "proc_pid_file_lock.h"
#include "ylibc_error.h"
#include "ylibc_pid_file.h"

namespace {

// The pid file this process holds; -1 while there is none. A forked child
// inherits the descriptor but not the lock, hence the holder's pid.
int g_heldFd = -1;
pid_t g_holder = 0;

struct flock WholeFile(short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The regular file at path, opened for writing without following a link;
// whatever else was planted there is removed first.
int OpenRegular(const char *path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    if (fd >= 0) {
      close(fd);
    } else if (errno != ELOOP) {
      break;
    }
    if (unlink(path) != 0) break;
  }
  YLIBC_ERR_SET(YLIBC_ERR_OPEN);
  return -1;
}

bool WritePid(int fd) {
  char text[24];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, text, n, 0) == n && fchmod(fd, 0644) == 0 &&
            fsync(fd) == 0;
  if (!ok) YLIBC_ERR_SET(YLIBC_ERR_WRITE);
  return ok;
}

}  // namespace

namespace zarncore {

pid_t PidFileLockHolder(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
  return lock.l_pid;
}

bool PidFileHeldHere(const char *path) {
  struct stat held, named;
  return g_heldFd >= 0 && g_holder == getpid() && fstat(g_heldFd, &held) == 0 &&
         lstat(path, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace zarncore

// Another process holding the file locked: -1 with 0x0800.
extern "C" ZARNCORE_API int YLIBCProcPidFileCreate(const char *path) {
  if (path == nullptr || *path == '\0') {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (zarncore::PidFileHeldHere(path)) return WritePid(g_heldFd) ? 0 : -1;
  int fd = OpenRegular(path);
  if (fd < 0) return -1;
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    close(fd);
    YLIBC_ERR_SET(YLIBC_ERR_EXISTS);
    return -1;
  }
  if (!WritePid(fd)) {
    close(fd);
    return -1;
  }
  if (g_heldFd >= 0 && g_holder == getpid()) close(g_heldFd);  // one daemon per process
  g_heldFd = fd;
  g_holder = getpid();
  return 0;
}
