// Files in a folder others may write, by the folder's descriptor. The
// folder is resolved once, when it is opened; a local user who renames it
// or puts a link at its name afterwards changes nothing root writes.

#include "updater_dir_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "updater_folder.h"
#include "updater_io.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

// Enough for a local user to lose every race but a few in a row; after that
// the caller fails cleanly rather than spin.
constexpr int kTries = 16;

using updater_folder::Fd;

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

// Removes a name the updater writes itself (a temporary, a second link):
// whoever's it is, only the name goes, never a file another name leads to.
int Unname(int fdDir, const char *dir, const char *name) {
  if (unlinkat(fdDir, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno == EISDIR) return RenameAside(fdDir, dir, name);
  return -1;
}

// Where the folder that names the new file may reach the device before the
// old file's inode (a file system without a journal), a second name keeps
// the old file until the new one is named on the device.
bool KeepOldLinked(int fdDir, const char *dir, const char *name, const char *keep) {
  if (Unname(fdDir, dir, keep) != 0) return false;
  if (linkat(fdDir, name, fdDir, keep, 0) != 0) {
    return errno == ENOENT || errno == EPERM || errno == ENOTSUP;
  }
  return UPDTDirSync(fdDir, dir) == 0;
}

bool WriteTemp(int fdDir, const char *dir, const char *temp, const char *pText, size_t cbText) {
  Fd out(UPDTDirFileCreate(fdDir, dir, temp, O_WRONLY, 0644));
  if (out.fd < 0) {
    ZEM_LOG(LOG_ERR, "cannot create %s/%s [%m]", dir, temp);
    return false;
  }
  bool ok = updater_io::WriteFull(out.fd, pText, cbText) && fsync(out.fd) == 0;
  ok = close(out.fd) == 0 && ok;
  out.fd = -1;
  return ok;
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
  ZEM_LOG(LOG_ERR, "cannot flush folder %s [%m]", szDir);
  return -1;
}

extern "C" int UPDTDirMoveAside(int fdDir, const char *szDir, const char *szName) {
  struct stat st;
  if (fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISDIR(st.st_mode)) return RenameAside(fdDir, szDir, szName);
  if (unlinkat(fdDir, szName, 0) == 0 || errno == ENOENT) return 0;
  ZEM_LOG(LOG_ERR, "cannot remove %s/%s [%m]", szDir, szName);
  return -1;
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

extern "C" int UPDTDirFileCreate(int fdDir, const char *szDir, const char *szName, int flags,
                                 mode_t mode) {
  flags &= ~(O_TRUNC | O_DIRECTORY | O_PATH);
  for (int i = 0; i < kTries; ++i) {
    if (UPDTDirMoveAside(fdDir, szDir, szName) != 0) return -1;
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

extern "C" int UPDTDirReplaceText(int fdDir, const char *szDir, const char *szName,
                                  const char *pText, size_t cbText) {
  char temp[256], keep[256];
  if (szName == nullptr || (pText == nullptr && cbText != 0) ||
      !Format(temp, ".%s%s", szName, ".tmp") || !Format(keep, ".%s%s", szName, ".keep")) {
    return -1;
  }
  // Only root's own file is kept linked: a second name is never made for
  // what a local user put there, which may be a link to any file of root's.
  struct stat st;
  bool roots = fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               YLIBCOwnStatIsRoots(&st, S_IFREG) == 1;
  bool ok = UPDTDirFreeForFile(fdDir, szDir, szName) == 0 &&
            WriteTemp(fdDir, szDir, temp, pText, cbText) &&
            (!roots || KeepOldLinked(fdDir, szDir, szName, keep)) &&
            renameat(fdDir, temp, fdDir, szName) == 0;
  if (!ok) {
    ZEM_LOG(LOG_ERR, "cannot write %s/%s [%m]", szDir, szName);
    unlinkat(fdDir, temp, 0);
    return -1;
  }
  if (UPDTDirSync(fdDir, szDir) != 0) return -1;
  if (Unname(fdDir, szDir, keep) != 0) return 0;
  return UPDTDirSync(fdDir, szDir);
}

extern "C" int UPDTDirRemove(int fdDir, const char *szDir, const char *szName) {
  if (unlinkat(fdDir, szName, 0) != 0 && errno != ENOENT) {
    ZEM_LOG(LOG_ERR, "cannot remove %s/%s [%m]", szDir, szName);
    return -1;
  }
  return UPDTDirSync(fdDir, szDir);
}

extern "C" int UPDTDirRemoveLeftovers(int fdDir, const char *szDir, const char *szName) {
  char temp[256], keep[256];
  if (szName == nullptr || !Format(temp, ".%s%s", szName, ".tmp") ||
      !Format(keep, ".%s%s", szName, ".keep")) {
    return -1;
  }
  bool removed = false;
  for (const char *name : {temp, keep}) {
    struct stat st;
    if (fstatat(fdDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (Unname(fdDir, szDir, name) != 0) {
      ZEM_LOG(LOG_ERR, "cannot remove %s/%s [%m]", szDir, name);
      return -1;
    }
    ZEM_LOG(LOG_ERR, "removed %s/%s, left by a cut run", szDir, name);
    removed = true;
  }
  return removed ? UPDTDirSync(fdDir, szDir) : 0;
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
