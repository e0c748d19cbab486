// Power-cut-safe replacement of single files. The temporary name sits in the
// target's own folder, so the rename never crosses a file system; a
// temporary left by a cut run is simply written over by the next one.

#include "updater_durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "updater_io.h"
#include "zem_log.h"

namespace {

constexpr size_t kBlock = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

bool Join(char (&out)[4096], const char *dir, const char *prefix, const char *name,
          const char *suffix) {
  int n = snprintf(out, sizeof out, "%s/%s%s%s", dir, prefix, name, suffix);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

using updater_io::ReadFull;
using updater_io::WriteFull;

// The name's final component, for a name that holds a subfolder.
const char *Leaf(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// The folder that holds dir/name, for a name that may hold a subfolder.
bool FolderOf(char (&out)[4096], const char *dir, const char *name) {
  int cut = static_cast<int>(Leaf(name) - name);
  int n = snprintf(out, sizeof out, "%s/%.*s", dir, cut, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// A boot partition without a journal writes its folder and its inode table
// in no fixed order. Were the old image's last link dropped by the rename,
// a power cut before the folder reached the device could leave its name
// pointing at a freed inode, which the file-system check then deletes: the
// image would be neither old nor new but gone. A second link, flushed before
// the rename, keeps the old inode alive until the folder that names the new
// one is on the device. A file system without hard links goes without.
bool KeepName(char (&out)[4096], const char *folder, const char *name) {
  return Join(out, folder, ".", Leaf(name), ".keep");
}

bool KeepOldLinked(const char *folder, const char *name, const char *target) {
  char keep[4096];
  if (!KeepName(keep, folder, name)) return false;
  unlink(keep);
  if (link(target, keep) != 0) return errno == ENOENT || errno == EPERM || errno == ENOTSUP;
  return UPDTSyncDir(folder) == 0;
}

// Once the folder naming the new image is on the device, the old one may go.
int ReleaseOld(const char *folder, const char *name) {
  if (UPDTSyncDir(folder) != 0) return -1;
  char keep[4096];
  if (!KeepName(keep, folder, name) || unlink(keep) != 0) return 0;
  return UPDTSyncDir(folder);
}

// Writes the temporary through fill, flushes it and renames it over the
// target; the temporary goes on any failure.
int Replace(const char *dir, const char *name, mode_t mode, const std::function<bool(int)> &fill,
            const char *source) {
  char target[4096], temp[4096], folder[4096];
  // The temporary lies in the target's own folder, even for "boot/grub/x".
  if (!FolderOf(folder, dir, name) || !Join(target, dir, "", name, "") ||
      !Join(temp, folder, ".", Leaf(name), ".tmp")) {
    ZEM_LOG(LOG_ERR, "path too long: %s/%s", dir, name);
    return -1;
  }
  unlink(temp);
  Fd out(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) {
    ZEM_LOG(LOG_ERR, "cannot create %s [%m]", temp);
    return -1;
  }
  bool ok = fill(out.fd) && fchmod(out.fd, mode) == 0 && fsync(out.fd) == 0;
  // Flushed pages are dropped, so the read-back below comes from the device.
  if (ok) posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
  ok = close(out.fd) == 0 && ok;
  out.fd = -1;
  if (ok && source != nullptr && UPDTSameFile(source, temp) != 1) {
    ZEM_LOG(LOG_ERR, "copy of %s to %s does not read back", source, temp);
    ok = false;
  }
  if (!ok || !KeepOldLinked(folder, name, target) || rename(temp, target) != 0) {
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", target);
    unlink(temp);
    return -1;
  }
  return ReleaseOld(folder, name);
}

}  // namespace

extern "C" int UPDTSyncPath(const char *szPath) {
  Fd file(open(szPath, O_RDONLY | O_CLOEXEC));
  return file.fd >= 0 && fsync(file.fd) == 0 ? 0 : -1;
}

extern "C" int UPDTSyncDir(const char *szDir) {
  if (UPDTSyncPath(szDir) == 0) return 0;
  ZEM_LOG(LOG_ERR, "cannot flush folder %s [%m]", szDir);
  return -1;
}

extern "C" int UPDTReplaceFile(const char *szSource, const char *szDir, const char *szName) {
  if (szSource == nullptr || szDir == nullptr || szName == nullptr) return -1;
  Fd in(open(szSource, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ZEM_LOG(LOG_ERR, "cannot read %s [%m]", szSource);
    return -1;
  }
  static char buffer[kBlock];
  // The whole length that the source had when it was opened must arrive: a
  // short copy is never taken for the file.
  auto fill = [&](int fd) {
    off_t copied = 0;
    for (ssize_t r; (r = ReadFull(in.fd, buffer, sizeof buffer)) != 0; copied += r) {
      if (r < 0 || !WriteFull(fd, buffer, static_cast<size_t>(r))) return false;
    }
    return copied == st.st_size;
  };
  return Replace(szDir, szName, st.st_mode & 07777, fill, szSource);
}

extern "C" int UPDTReplaceFileText(const char *szDir, const char *szName, const char *pText,
                                   unsigned long cbText) {
  if (szDir == nullptr || szName == nullptr || (pText == nullptr && cbText != 0)) return -1;
  return Replace(szDir, szName, 0644, [&](int fd) { return WriteFull(fd, pText, cbText); },
                 nullptr);
}

extern "C" int UPDTRemoveFileDurably(const char *szDir, const char *szName) {
  char path[4096], folder[4096];
  if (!Join(path, szDir, "", szName, "") || !FolderOf(folder, szDir, szName)) return -1;
  if (unlink(path) != 0 && errno != ENOENT) {
    ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", path);
    return -1;
  }
  return UPDTSyncDir(folder);
}

extern "C" int UPDTSameFile(const char *szFirst, const char *szSecond) {
  Fd a(open(szFirst, O_RDONLY | O_CLOEXEC));
  Fd b(open(szSecond, O_RDONLY | O_CLOEXEC));
  if (a.fd < 0 || b.fd < 0) return 0;
  static char bufA[kBlock], bufB[kBlock];
  for (;;) {
    ssize_t ra = ReadFull(a.fd, bufA, sizeof bufA);
    ssize_t rb = ReadFull(b.fd, bufB, sizeof bufB);
    if (ra < 0 || ra != rb || memcmp(bufA, bufB, static_cast<size_t>(ra)) != 0) return 0;
    if (ra == 0) return 1;
  }
}
