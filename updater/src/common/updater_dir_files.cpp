// Files in a folder others may write, by the folder's descriptor. The
// folder is resolved once, when it is opened; a local user who renames it
// or puts a link at its name afterwards changes nothing root writes. The
// replacement of a file and the removal of what a cut one left are the
// durable replacement's (updater_durable.cpp), which works through these.

#include "updater_dir_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "updater_io.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

// Enough for a local user to lose every race but a few in a row; after that
// the caller fails cleanly rather than spin.
constexpr int kTries = 16;

using updater_io::Fd;

template <size_t N>
bool Format(char (&out)[N], const char *fmt, const char *a, const char *b) {
  int n = snprintf(out, N, fmt, a, b);
  return n >= 0 && static_cast<size_t>(n) < N;
}

// 64 random bits as 16 hex digits: a name nobody can take beforehand.
bool RandomName(char (&out)[256], const char *base) {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return false;
  int n = snprintf(out, sizeof out, "%s.%016" PRIx64, base, value);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// A folder cannot be unlinked, and emptying another user's tree as root is a
// walk through links they control: it is renamed aside in its own folder.
int RenameAside(int fdDir, const char *dir, const char *name) {
  char base[256], aside[256];
  if (!Format(base, "%s%s", name, ".untrusted")) return -1;
  for (int i = 0; i < kTries; ++i) {
    if (!RandomName(aside, base)) return -1;
    if (renameat2(fdDir, name, fdDir, aside, RENAME_NOREPLACE) == 0) {
      ZEM_LOG(LOG_ERR, "moved %s/%s aside to %s/%s: not root's own", dir, name, dir, aside);
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) break;
  }
  ZEM_LOG(LOG_ERR, "cannot move %s/%s aside [%m]", dir, name);
  return -1;
}

// Empties the file st found at name, when it is root's regular file of one
// name and still the same inode once open. The folder that drops a name may
// reach the device before the inode that still counts it (a file system
// without a journal); the boot check would then keep the whole file, its
// blocks partly written over by the next, in "lost+found", where it takes
// room the updater needs. Emptied and flushed first, the file leaves at
// worst an empty inode, which the check clears. Another name of the same
// inode keeps its bytes, and so does a file that is not root's: nothing is
// emptied then. Nor in a folder that anyone but root may write: there a
// file of root's at the name may be one that someone renamed to it.
void Empty(int fdDir, const char *name, const struct stat &st) {
  struct stat dir, now;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 || st.st_size == 0 ||
      fstat(fdDir, &dir) != 0 || YLIBCOwnStatIsRoots(&dir, S_IFDIR) != 1) {
    return;
  }
  Fd fd(openat(fdDir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd >= 0 && fstat(fd.fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
      now.st_nlink == 1 && ftruncate(fd.fd, 0) == 0) {
    fsync(fd.fd);
  }
}

// Frees name: a folder renamed aside, anything else unlinked (root's own
// file of one name emptied first when emptied is set). 0 when it is free.
int Clear(int fdDir, const char *dir, const char *name, bool emptied) {
  struct stat st;
  if (fstatat(fdDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISDIR(st.st_mode)) return RenameAside(fdDir, dir, name);
  if (emptied) Empty(fdDir, name, st);
  if (unlinkat(fdDir, name, 0) == 0 || errno == ENOENT) return 0;
  ZEM_LOG(LOG_ERR, "cannot remove %s/%s [%m]", dir, name);
  return -1;
}

}  // namespace

extern "C" int UPDTDirOpen(const char *szDir) {
  if (szDir == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// On ext2 served by the ext4 driver without a journal, a folder's fsync
// writes its block but asks the disk for no cache flush; syncfs does.
extern "C" int UPDTDirSync(int fdDir, const char *szDir) {
  if (fsync(fdDir) == 0 && syncfs(fdDir) == 0) return 0;
  ZEM_LOG(LOG_ERR, "cannot flush folder %s [%m]", szDir != nullptr ? szDir : "?");
  return -1;
}

// The name goes at once or not at all: what stood there is never found
// emptied at its name, for its bytes may tell the next run what to do.
extern "C" int UPDTDirMoveAside(int fdDir, const char *szDir, const char *szName) {
  return Clear(fdDir, szDir, szName, false);
}

extern "C" int UPDTDirDiscard(int fdDir, const char *szDir, const char *szName) {
  return Clear(fdDir, szDir, szName, true);
}

extern "C" int UPDTDirFreeForFile(int fdDir, const char *szDir, const char *szName) {
  struct stat st;
  if (fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISDIR(st.st_mode) ? RenameAside(fdDir, szDir, szName) : 0;
}

extern "C" int UPDTDirOwnFileOpen(int fdDir, const char *szName, int flags) {
  flags &= ~(O_CREAT | O_TRUNC | O_EXCL | O_DIRECTORY | O_PATH);
  // O_NONBLOCK: a FIFO planted at the name must not hold root at the open.
  int fd = openat(fdDir, szName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) errno = EPERM;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || YLIBCOwnStatIsRoots(&st, S_IFREG) != 1 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// What stood at the name may be emptied before it goes: the file made in
// its place starts empty anyway, so a cut finds nothing it could not find
// after the create.
extern "C" int UPDTDirFileCreate(int fdDir, const char *szDir, const char *szName, int flags,
                                 mode_t mode) {
  flags &= ~(O_TRUNC | O_DIRECTORY | O_PATH);
  for (int i = 0; i < kTries; ++i) {
    if (UPDTDirDiscard(fdDir, szDir, szName) != 0) return -1;
    int fd = openat(fdDir, szName, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      if (fchown(fd, 0, 0) == 0 && fchmod(fd, mode & 07777) == 0) return fd;
      close(fd);
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  ZEM_LOG(LOG_ERR, "cannot create %s/%s: taken again and again", szDir, szName);
  errno = EEXIST;
  return -1;
}

extern "C" int UPDTDirRemove(int fdDir, const char *szDir, const char *szName) {
  if (unlinkat(fdDir, szName, 0) != 0 && errno != ENOENT) {
    ZEM_LOG(LOG_ERR, "cannot remove %s/%s [%m]", szDir, szName);
    return -1;
  }
  return UPDTDirSync(fdDir, szDir);
}

extern "C" int UPDTDirRenameToFree(int fdFrom, const char *szFrom, int fdTo, const char *szBase,
                                   char *szOut, size_t cbOut) {
  char name[256];
  if (szFrom == nullptr || szBase == nullptr || szOut == nullptr ||
      !Format(name, "%s%s", szBase, "")) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i <= kTries; ++i) {
    if (i > 0 && !RandomName(name, szBase)) return -1;
    if (strlen(name) >= cbOut) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (renameat2(fdFrom, szFrom, fdTo, name, RENAME_NOREPLACE) == 0) {
      memcpy(szOut, name, strlen(name) + 1);
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}
