// Power-cut-safe replacement of single files. The temporary name sits in the
// target's own folder, so the rename never crosses a file system; a
// temporary left by a cut run is simply written over by the next one.

#include "updater_durable.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "updater_io.h"
#include "zem_log.h"

namespace {

constexpr size_t kBlock = 1 << 20;
// What an image may keep of its source's mode: no set-id or sticky bit, and
// nobody but root may write it.
constexpr mode_t kModeKept = 0755;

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
  int n = cut == 0 ? snprintf(out, sizeof out, "%s", dir)
                   : snprintf(out, sizeof out, "%s/%.*s", dir, cut - 1, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Removes a file the way a power cut cannot turn into a lost one. The
// folder that drops the name may reach the device before the inode that
// still counts it; the boot check would then keep the whole file, its
// blocks partly written over by the next, in "lost+found", where it takes
// the room the set needs. Emptied and flushed first, a file that is the
// inode's last name leaves at worst an empty inode, which the check clears.
// Another name of the same inode keeps its bytes: nothing is emptied then.
int Drop(const char *path) {
  Fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_size > 0 && ftruncate(fd.fd, 0) == 0) {
    fsync(fd.fd);
  }
  return unlink(path);
}

// The names one replacement works with.
struct Names {
  char target[4096], temp[4096], keep[4096], folder[4096];
  bool Make(const char *dir, const char *name) {
    return FolderOf(folder, dir, name) && Join(target, dir, "", name, "") &&
           Join(temp, folder, ".", Leaf(name), ".tmp") && Join(keep, folder, ".", Leaf(name), ".keep");
  }
};

// A boot partition without a journal writes its folder and its inode table
// in no fixed order. Were the old image's last link dropped by the rename,
// a power cut before the folder reached the device could leave its name
// pointing at a freed inode, which the file-system check then deletes: the
// image would be neither old nor new but gone. A second link, flushed before
// the rename, keeps the old inode alive until the folder that names the new
// one is on the device. A file system without hard links goes without.
bool KeepOldLinked(const Names &n) {
  Drop(n.keep);
  if (link(n.target, n.keep) != 0) return errno == ENOENT || errno == EPERM || errno == ENOTSUP;
  return UPDTSyncDir(n.folder) == 0;
}

// Once the folder naming the new image is on the device, the old one may go.
int ReleaseOld(const Names &n) {
  if (UPDTSyncDir(n.folder) != 0) return -1;
  if (Drop(n.keep) != 0) return 0;
  return UPDTSyncDir(n.folder);
}

// Frees the old file's blocks for its replacement: the name is missing from
// here until the rename, which only a caller with a backup may allow.
bool DropOld(const Names &n) {
  Drop(n.keep);
  if (Drop(n.target) != 0 && errno != ENOENT) {
    ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", n.target);
    return false;
  }
  ZEM_LOG(LOG_ERR, "no room beside %s: replacing it in place", n.target);
  return UPDTSyncDir(n.folder) == 0;
}

// Enough room on the folder's file system for a whole copy beside the old.
bool FitsBeside(const char *folder, int64_t bytes) {
  int64_t room = UPDTRoomFree(folder), need = UPDTRoomNeeded(folder, bytes);
  return room >= 0 && need >= 0 && room >= need;
}

enum class Written { kDone, kFailed, kNoRoom };

// What a replacement may do where the file system has no room for its copy
// beside the old file.
enum class NoRoom {
  kFail,     // nothing: the old file stays whole
  kInPlace,  // remove the old file, then write the copy under a temporary name
  kOver,     // write the copy over the old file's own bytes: its name never goes
};

// Writes the temporary through fill, root's with mode, flushed and (for a
// copy) compared with its source as the device holds it.
Written WriteTemp(const Names &n, mode_t mode, const std::function<bool(int)> &fill,
                  const char *source) {
  Drop(n.temp);
  Fd out(open(n.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) {
    ZEM_LOG(LOG_ERR, "cannot create %s [%m]", n.temp);
    return Written::kFailed;
  }
  bool ok = fill(out.fd) && fchown(out.fd, 0, 0) == 0 && fchmod(out.fd, mode) == 0 &&
            fsync(out.fd) == 0;
  int err = errno;
  // Flushed pages are dropped, so the read-back below comes from the device.
  if (ok) posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
  ok = close(out.fd) == 0 && ok;
  out.fd = -1;
  if (ok && source != nullptr && UPDTSameFile(source, n.temp) != 1) {
    ZEM_LOG(LOG_ERR, "copy of %s to %s does not read back", source, n.temp);
    ok = false;
  }
  if (ok) return Written::kDone;
  Drop(n.temp);
  return err == ENOSPC || err == EDQUOT ? Written::kNoRoom : Written::kFailed;
}

// Writes the copy over the old file itself, as a plain copy does: the old
// bytes go first (their blocks are the room the copy needs), so a cut in
// between leaves the file part written, but never without its name. Flushed
// and compared with its source as the device holds it.
int WriteOver(const Names &n, mode_t mode, const std::function<bool(int)> &fill,
              const char *source) {
  Drop(n.keep);  // a second link would keep the old blocks taken
  ZEM_LOG(LOG_ERR, "no room beside %s: copying over it", n.target);
  Fd out(open(n.target, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  struct stat st;
  bool ok = out.fd >= 0 && fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ftruncate(out.fd, 0) == 0 && fill(out.fd) && fchown(out.fd, 0, 0) == 0 &&
            fchmod(out.fd, mode) == 0 && fsync(out.fd) == 0;
  if (ok) posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
  ok = out.fd >= 0 && close(out.fd) == 0 && ok;
  out.fd = -1;
  if (ok && source != nullptr && UPDTSameFile(source, n.target) != 1) {
    ZEM_LOG(LOG_ERR, "copy of %s to %s does not read back", source, n.target);
    ok = false;
  }
  if (!ok) {
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.target);
    return -1;
  }
  return UPDTSyncDir(n.folder);
}

// Writes the replacement of dir/name and renames it over the target. A file
// system without room for both copies at once gets what noRoom allows.
int Replace(const char *dir, const char *name, mode_t mode, const std::function<bool(int)> &fill,
            const char *source, int64_t bytes, NoRoom noRoom) {
  Names n;
  // The temporary lies in the target's own folder, even for "boot/grub/x".
  if (!n.Make(dir, name)) {
    ZEM_LOG(LOG_ERR, "path too long: %s/%s", dir, name);
    return -1;
  }
  mode &= kModeKept;
  bool inPlace = noRoom != NoRoom::kFail && !FitsBeside(n.folder, bytes);
  if (inPlace && noRoom == NoRoom::kOver) return WriteOver(n, mode, fill, source);
  if (inPlace && !DropOld(n)) return -1;
  Written w = WriteTemp(n, mode, fill, source);
  // The measure is an estimate: a copy that still finds the device full
  // frees the old file and is written again.
  if (w == Written::kNoRoom && noRoom == NoRoom::kOver) return WriteOver(n, mode, fill, source);
  if (w == Written::kNoRoom && noRoom == NoRoom::kInPlace && !inPlace) {
    inPlace = true;
    w = DropOld(n) ? WriteTemp(n, mode, fill, source) : Written::kFailed;
  }
  if (w != Written::kDone || (!inPlace && !KeepOldLinked(n)) || rename(n.temp, n.target) != 0) {
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.target);
    Drop(n.temp);
    return -1;
  }
  return ReleaseOld(n);
}

// A regular file read whole from its start, for a copy of it.
struct Source {
  Fd in{-1};
  struct stat st {};
  bool Open(const char *path, int flags) {
    in.fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (in.fd >= 0 && fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
    ZEM_LOG(LOG_ERR, "cannot read %s [%m]", path);
    return false;
  }
  // The whole length that the source had when it was opened must arrive: a
  // short copy is never taken for the file.
  bool Fill(int fd) const {
    static char buffer[kBlock];
    if (lseek(in.fd, 0, SEEK_SET) != 0) return false;
    off_t copied = 0;
    for (ssize_t r; (r = ReadFull(in.fd, buffer, sizeof buffer)) != 0; copied += r) {
      if (r < 0 || !WriteFull(fd, buffer, static_cast<size_t>(r))) return false;
    }
    return copied == st.st_size;
  }
};

int ReplaceFrom(const char *szSource, const char *szDir, const char *szName, NoRoom noRoom) {
  if (szSource == nullptr || szDir == nullptr || szName == nullptr) return -1;
  Source src;
  if (!src.Open(szSource, 0)) return -1;
  return Replace(szDir, szName, src.st.st_mode, [&](int fd) { return src.Fill(fd); }, szSource,
                 src.st.st_size, noRoom);
}

// The folder that holds path, which names a file below one.
bool ParentOf(char (&out)[4096], const char *path) {
  int cut = static_cast<int>(Leaf(path) - path);
  int n = snprintf(out, sizeof out, "%.*s", cut > 1 ? cut - 1 : cut, path);
  return cut > 0 && n >= 0 && static_cast<size_t>(n) < sizeof out;
}

uint32_t Crc32(uint32_t crc, const unsigned char *p, size_t n) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  crc = ~crc;
  while (n-- > 0) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

// A file system kept in memory comes back empty after a power cut. One that
// cannot be examined is taken for such a one.
extern "C" int UPDTOutlivesPowerCut(const char *szDir) {
  struct statfs fs;
  if (szDir == nullptr || statfs(szDir, &fs) != 0) return 0;
  return fs.f_type != static_cast<decltype(fs.f_type)>(TMPFS_MAGIC) &&
                 fs.f_type != static_cast<decltype(fs.f_type)>(RAMFS_MAGIC)
             ? 1
             : 0;
}

extern "C" int UPDTSyncPath(const char *szPath) {
  Fd file(open(szPath, O_RDONLY | O_CLOEXEC));
  return file.fd >= 0 && fsync(file.fd) == 0 ? 0 : -1;
}

// On ext2 served by the ext4 driver without a journal, a folder's fsync
// writes its block but asks the disk for no cache flush; syncfs does.
extern "C" int UPDTSyncDir(const char *szDir) {
  Fd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0 && fsync(dir.fd) == 0 && syncfs(dir.fd) == 0) return 0;
  ZEM_LOG(LOG_ERR, "cannot flush folder %s [%m]", szDir);
  return -1;
}

extern "C" int UPDTReplaceFile(const char *szSource, const char *szDir, const char *szName) {
  return ReplaceFrom(szSource, szDir, szName, NoRoom::kFail);
}

extern "C" int UPDTReplaceFileTight(const char *szSource, const char *szDir, const char *szName) {
  return ReplaceFrom(szSource, szDir, szName, NoRoom::kInPlace);
}

extern "C" int UPDTReplaceFileOver(const char *szSource, const char *szDir, const char *szName) {
  return ReplaceFrom(szSource, szDir, szName, NoRoom::kOver);
}

extern "C" int UPDTReplaceFileText(const char *szDir, const char *szName, const char *pText,
                                   unsigned long cbText) {
  if (szDir == nullptr || szName == nullptr || (pText == nullptr && cbText != 0)) return -1;
  return Replace(szDir, szName, 0644, [&](int fd) { return WriteFull(fd, pText, cbText); },
                 nullptr, static_cast<int64_t>(cbText), NoRoom::kFail);
}

extern "C" int UPDTRemoveFileDurably(const char *szDir, const char *szName) {
  char path[4096], folder[4096];
  if (!Join(path, szDir, "", szName, "") || !FolderOf(folder, szDir, szName)) return -1;
  // Not emptied first: the name goes at once or not at all, so a file whose
  // bytes tell the next run what to do (the backup's state) is never found
  // cut short.
  if (unlink(path) != 0 && errno != ENOENT) {
    ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", path);
    return -1;
  }
  return UPDTSyncDir(folder);
}

extern "C" int UPDTRemoveLeftovers(const char *szDir, const char *szName) {
  Names n;
  if (szDir == nullptr || szName == nullptr || !n.Make(szDir, szName)) return -1;
  bool removed = false;
  for (const char *path : {n.temp, n.keep}) {
    if (Drop(path) == 0) {
      ZEM_LOG(LOG_ERR, "removed %s, left by a cut run", path);
      removed = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", path);
      return -1;
    }
  }
  return removed ? UPDTSyncDir(n.folder) : 0;
}

extern "C" int UPDTMoveFileDurably(const char *szSource, const char *szDir, const char *szName) {
  Names n;
  Source src;
  char from[4096];
  if (szSource == nullptr || szDir == nullptr || szName == nullptr || !n.Make(szDir, szName) ||
      !ParentOf(from, szSource)) {
    errno = EINVAL;
    return -1;
  }
  if (!src.Open(szSource, O_NOFOLLOW)) return -1;
  Written w = WriteTemp(n, src.st.st_mode & kModeKept, [&](int fd) { return src.Fill(fd); },
                        szSource);
  if (w != Written::kDone) {
    errno = w == Written::kNoRoom ? ENOSPC : EIO;
    return -1;
  }
  // Never over another file: what stands at the name may be the only copy
  // of something else.
  if (renameat2(AT_FDCWD, n.temp, AT_FDCWD, n.target, RENAME_NOREPLACE) != 0) {
    int err = errno;
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.target);
    Drop(n.temp);
    errno = err;
    return -1;
  }
  if (UPDTSyncDir(n.folder) != 0) return -1;
  // The copy is whole on the device: the source may go, emptied first so
  // that a cut cannot leave it without a name once more.
  if (Drop(szSource) != 0) {
    ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", szSource);
    return -1;
  }
  return UPDTSyncDir(from);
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

extern "C" int UPDTFileSum(const char *szPath, uint32_t *pSum, int64_t *pSize) {
  if (szPath == nullptr || pSum == nullptr || pSize == nullptr) return -1;
  Fd in(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return -1;
  static char buffer[kBlock];
  uint32_t crc = 0;
  int64_t size = 0;
  for (ssize_t r; (r = ReadFull(in.fd, buffer, sizeof buffer)) != 0; size += r) {
    if (r < 0) return -1;
    crc = Crc32(crc, reinterpret_cast<const unsigned char *>(buffer), static_cast<size_t>(r));
  }
  *pSum = crc;
  *pSize = size;
  return 0;
}

extern "C" int64_t UPDTRoomFree(const char *szDir) {
  struct statvfs fs;
  if (szDir == nullptr || statvfs(szDir, &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bfree) * static_cast<int64_t>(fs.f_frsize);
}

// Data blocks, the block-map blocks that address them (one per block of
// addresses, one more per level), and one block to spare.
extern "C" int64_t UPDTRoomNeeded(const char *szDir, int64_t cbFile) {
  struct statvfs fs;
  if (szDir == nullptr || cbFile < 0 || statvfs(szDir, &fs) != 0 || fs.f_frsize < 512) return -1;
  int64_t block = static_cast<int64_t>(fs.f_frsize);
  int64_t data = (cbFile + block - 1) / block;
  int64_t perBlock = block / 4;
  int64_t map = (data + perBlock - 1) / perBlock + (data + perBlock * perBlock - 1) / (perBlock * perBlock) + 2;
  return (data + map + 1) * block;
}

extern "C" int64_t UPDTRoomHeld(const char *szPath) {
  struct stat st;
  if (szPath == nullptr || lstat(szPath, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}
