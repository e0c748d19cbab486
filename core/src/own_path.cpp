// Files and folders that root makes at fixed names in folders others can
// write. Every check is made on what the name holds itself (lstat, or a
// descriptor opened with O_NOFOLLOW), so a planted link is never followed,
// and whatever is not root's own is moved out of the way, never used.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ylibc_log.h"
#include "ylibc_own.h"

namespace {

// Enough for a local user to lose every race but a few in a row; after that
// the caller fails cleanly rather than spin.
constexpr int kTries = 16;

// The name without trailing slashes: "dir/" would make lstat and open
// follow a link standing at "dir".
class Name {
 public:
  explicit Name(const char *path) {
    size_t len = path == nullptr ? 0 : strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    ok_ = len > 0 && len < sizeof buf_;
    if (ok_) {
      memcpy(buf_, path, len);
      buf_[len] = '\0';
    } else {
      buf_[0] = '\0';
      errno = path == nullptr || len == 0 ? EINVAL : ENAMETOOLONG;
    }
  }
  bool ok() const { return ok_; }
  const char *c_str() const { return buf_; }

 private:
  char buf_[4096];
  bool ok_ = false;
};

bool RandomSuffix(char *buf, size_t size) {
  unsigned int value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    value = static_cast<unsigned int>(getpid()) * 2654435761u ^ static_cast<unsigned int>(time(nullptr));
  }
  return snprintf(buf, size, "%08x", value) < static_cast<int>(size);
}

// A folder cannot be unlinked, and emptying another user's tree as root is a
// walk through links they control: it is renamed aside in its own folder.
int RenameAside(const char *path) {
  for (int i = 0; i < kTries; ++i) {
    char suffix[16];
    char aside[4096 + 32];
    if (!RandomSuffix(suffix, sizeof suffix) ||
        snprintf(aside, sizeof aside, "%s.untrusted.%s", path, suffix) >= static_cast<int>(sizeof aside)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) {
      YLIBC_LOG(LOG_WARNING, "moved %s aside to %s: not root's own", path, aside);
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) break;
  }
  YLIBC_LOG(LOG_ERR, "failed to move %s aside, errno=%m", path);
  return -1;
}

int MoveAside(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISDIR(st.st_mode)) return RenameAside(path);
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  YLIBC_LOG(LOG_ERR, "failed to remove %s, errno=%m", path);
  return -1;
}

bool FdIsRoots(int fd, mode_t type) {
  struct stat st;
  return fstat(fd, &st) == 0 && YLIBCOwnStatIsRoots(&st, type) == 1;
}

int OpenDir(const char *path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A folder just made by root: only root can replace it in a sticky folder,
// but the umask may have taken bits off its mode.
int OpenMadeDir(const char *path, mode_t mode) {
  int fd = OpenDir(path);
  if (fd >= 0 && FdIsRoots(fd, S_IFDIR) && fchmod(fd, mode & 07777) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

extern "C" {

// Where the kernel lets anyone hard-link a file they can read, any of root's
// files may turn up under a second name at a fixed path: a file counts only
// under its one name. A folder has no second name, and counts its
// subfolders in its links.
ZARNCORE_API int YLIBCOwnStatIsRoots(const struct stat *pSt, mode_t type) {
  return pSt != nullptr && (pSt->st_mode & S_IFMT) == type && pSt->st_uid == 0 &&
                 (pSt->st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                 (type == S_IFDIR || pSt->st_nlink == 1)
             ? 1
             : 0;
}

ZARNCORE_API int YLIBCOwnCheck(const char *szPath, mode_t type) {
  Name name(szPath);
  struct stat st;
  if (!name.ok()) return -1;
  if (lstat(name.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return YLIBCOwnStatIsRoots(&st, type) == 1 ? 1 : -1;
}

ZARNCORE_API int YLIBCOwnMoveAside(const char *szPath) {
  Name name(szPath);
  return name.ok() ? MoveAside(name.c_str()) : -1;
}

ZARNCORE_API int YLIBCOwnClaim(const char *szPath, mode_t type) {
  Name name(szPath);
  if (!name.ok()) return -1;
  int found = YLIBCOwnCheck(name.c_str(), type);
  if (found >= 0) return found;
  return MoveAside(name.c_str()) == 0 ? 0 : -1;
}

ZARNCORE_API int YLIBCOwnDirOpen(const char *szPath, mode_t mode, int fresh) {
  Name name(szPath);
  if (!name.ok()) return -1;
  const char *path = name.c_str();
  for (int i = 0; i < kTries; ++i) {
    int fd = OpenDir(path);
    if (fd >= 0) {
      if (FdIsRoots(fd, S_IFDIR)) {
        if (!fresh) return fd;
        close(fd);
        errno = EEXIST;
        return -1;
      }
      close(fd);
    } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      return -1;
    }
    if (MoveAside(path) != 0) return -1;
    if (mkdir(path, mode & 07777) == 0) return OpenMadeDir(path, mode);
    if (errno != EEXIST) return -1;
  }
  YLIBC_LOG(LOG_ERR, "failed to make folder %s: taken again and again", path);
  errno = EEXIST;
  return -1;
}

ZARNCORE_API int YLIBCOwnFileCreate(const char *szPath, int flags, mode_t mode) {
  Name name(szPath);
  if (!name.ok()) return -1;
  const char *path = name.c_str();
  flags &= ~(O_TRUNC | O_DIRECTORY | O_PATH);
  for (int i = 0; i < kTries; ++i) {
    if (MoveAside(path) != 0) return -1;
    int fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      if (fchmod(fd, mode & 07777) == 0) return fd;
      close(fd);
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  YLIBC_LOG(LOG_ERR, "failed to create %s: taken again and again", path);
  errno = EEXIST;
  return -1;
}

ZARNCORE_API int YLIBCOwnFileOpen(const char *szPath, int flags) {
  Name name(szPath);
  if (!name.ok()) return -1;
  // O_NONBLOCK: a FIFO planted at the name must not hold root at the open.
  flags &= ~(O_CREAT | O_TRUNC | O_EXCL | O_DIRECTORY | O_PATH);
  int fd = open(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link, a folder or a socket at the name: something not root's file.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) errno = EPERM;
    return -1;
  }
  if (!FdIsRoots(fd, S_IFREG)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // extern "C"
