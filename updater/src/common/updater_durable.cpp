// Power-cut-safe replacement of single files. The temporary name sits in the
// target's own folder, so the rename never crosses a file system; a
// temporary left by a cut run is simply written over by the next one. Every
// step is taken inside the folder's descriptor through updater_dir_files.h,
// which this module's replacement also serves in a folder others may write
// (UPDTDirReplaceText, UPDTDirRemoveLeftovers).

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

#include "updater_dir_files.h"
#include "updater_io.h"
#include "updater_keep_meta.h"
#include "updater_path.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

constexpr size_t kBlock = 1 << 20;
// What an image may keep of its source's mode: no set-id or sticky bit, and
// nobody but root may write it.
constexpr mode_t kModeKept = 0755;

using updater_io::Fd;
using updater_io::ReadFull;
using updater_io::WriteFull;
using updater_path::Join;
using updater_path::Leaf;

// The folder that holds dir/name, for a name that may hold a subfolder.
bool FolderOf(char (&out)[4096], const char *dir, const char *name) {
  int cut = static_cast<int>(Leaf(name) - name);
  int n = cut == 0 ? snprintf(out, sizeof out, "%s", dir)
                   : snprintf(out, sizeof out, "%s/%.*s", dir, cut - 1, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// A folder worked on only through its descriptor, once it is open: what
// anyone renames or links at its path afterwards changes nothing here. The
// path only names it in the log. In a folder others may write (shared), what
// stands at a target counts only when it is root's own; in one only root
// writes (the boot partition), what stands there is the old file, and a
// folder at its name stops the replacement.
struct Folder {
  int fd;
  const char *path;
  bool shared = false;
};

// A folder opened by its path for one call.
struct OpenFolder {
  char path[4096];
  Fd dir{-1};
  bool Open(const char *szDir, const char *name) {
    if (!FolderOf(path, szDir, name)) return false;
    dir.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir.fd >= 0;
  }
  Folder Get() const { return Folder{dir.fd, path}; }
};

bool SyncFolder(const Folder &d) { return UPDTDirSync(d.fd, d.path) == 0; }

// The updater's own names (a temporary, a second link), removed so that a
// power cut cannot leave them whole in "lost+found" (UPDTDirDiscard).
bool Drop(const Folder &d, const char *name) { return UPDTDirDiscard(d.fd, d.path, name) == 0; }

int64_t RoomFree(const struct statvfs &fs) {
  return static_cast<int64_t>(fs.f_bfree) * static_cast<int64_t>(fs.f_frsize);
}

// Data blocks, the block-map blocks that address them (one per block of
// addresses, one more per level), and one block to spare.
int64_t RoomNeeded(const struct statvfs &fs, int64_t cbFile) {
  if (cbFile < 0 || fs.f_frsize < 512) return -1;
  int64_t block = static_cast<int64_t>(fs.f_frsize);
  int64_t data = (cbFile + block - 1) / block;
  int64_t perBlock = block / 4;
  int64_t map = (data + perBlock - 1) / perBlock +
                (data + perBlock * perBlock - 1) / (perBlock * perBlock) + 2;
  return (data + map + 1) * block;
}

// The names one replacement works with, all in the target's own folder.
struct Names {
  Folder dir{-1, ""};
  char target[256], temp[256], keep[256];
  char shown[4096];  // the target's path, for the log
  bool Make(const Folder &d, const char *leaf) {
    dir = d;
    auto put = [](char (&out)[256], const char *prefix, const char *name, const char *suffix) {
      int n = snprintf(out, sizeof out, "%s%s%s", prefix, name, suffix);
      return n >= 0 && static_cast<size_t>(n) < sizeof out;
    };
    return put(target, "", leaf, "") && put(temp, ".", leaf, ".tmp") &&
           put(keep, ".", leaf, ".keep") && Join(shown, d.path, leaf);
  }
};

// A boot partition without a journal writes its folder and its inode table
// in no fixed order. Were the old image's last link dropped by the rename,
// a power cut before the folder reached the device could leave its name
// pointing at a freed inode, which the file-system check then deletes: the
// image would be neither old nor new but gone. A second link, flushed before
// the rename, keeps the old inode alive until the folder that names the new
// one is on the device. A file system without hard links goes without. In a
// folder others may write, only root's own old file is linked so: a second
// name is never made for what a local user put there, which may be a link
// to any file of root's.
bool KeepOldLinked(const Names &n) {
  struct stat st;
  if (!Drop(n.dir, n.keep)) return false;
  if (n.dir.shared && (fstatat(n.dir.fd, n.target, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                       YLIBCOwnStatIsRoots(&st, S_IFREG) != 1)) {
    return true;
  }
  if (linkat(n.dir.fd, n.target, n.dir.fd, n.keep, 0) != 0) {
    return errno == ENOENT || errno == EPERM || errno == ENOTSUP;
  }
  return SyncFolder(n.dir);
}

// Once the folder naming the new image is on the device, the old one may go.
int ReleaseOld(const Names &n) {
  if (!SyncFolder(n.dir)) return -1;
  if (!Drop(n.dir, n.keep)) return 0;
  return SyncFolder(n.dir) ? 0 : -1;
}

// Frees the old file's blocks for its replacement: the name is missing from
// here until the rename, which only a caller with a backup may allow.
bool DropOld(const Names &n) {
  Drop(n.dir, n.keep);
  if (!Drop(n.dir, n.target)) return false;
  ZEM_LOG(LOG_ERR, "no room beside %s: replacing it in place", n.shown);
  return SyncFolder(n.dir);
}

// Enough room on the folder's file system for a whole copy beside the old.
bool FitsBeside(const Folder &d, int64_t bytes) {
  struct statvfs fs;
  if (fstatvfs(d.fd, &fs) != 0) return false;
  int64_t need = RoomNeeded(fs, bytes);
  return need >= 0 && RoomFree(fs) >= need;
}

// Whether two descriptors hold the same bytes, read from their starts.
bool SameBytes(int a, int b) {
  static char bufA[kBlock], bufB[kBlock];
  for (off_t at = 0;;) {
    ssize_t ra = pread(a, bufA, sizeof bufA, at);
    ssize_t rb = pread(b, bufB, sizeof bufB, at);
    if (ra < 0 || ra != rb || memcmp(bufA, bufB, static_cast<size_t>(ra)) != 0) return false;
    if (ra == 0) return true;
    at += ra;
  }
}

enum class Written { kDone, kFailed, kNoRoom };

// What a replacement may do where the file system has no room for its copy
// beside the old file.
enum class NoRoom {
  kFail,     // nothing: the old file stays whole
  kInPlace,  // remove the old file, then write the copy under a temporary name
  kOver,     // write the copy over the old file's own bytes: its name never goes
};

// What fills a new file: the bytes, and for a copy its source's descriptor,
// which the new file must read back equal to.
struct Filler {
  std::function<bool(int)> fill;
  int source = -1;
  const char *shown = nullptr;  // the source's path, for the log
  std::function<bool(int)> finish = nullptr;  // run once the copy reads back, then flushed
};

// Flushes what fd was filled with, drops its cached pages so that the
// read-back comes from the device, and (for a copy) compares it with the
// source.
bool Settle(int fd, const Filler &f, const char *shown) {
  if (!f.fill(fd) || fsync(fd) != 0) return false;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (f.source >= 0 && !SameBytes(f.source, fd)) {
    ZEM_LOG(LOG_ERR, "copy of %s to %s does not read back", f.shown, shown);
    errno = EIO;
    return false;
  }
  return !f.finish || (f.finish(fd) && fsync(fd) == 0);
}

// Writes the temporary through f, made afresh, root's with mode, flushed
// and (for a copy) compared with its source as the device holds it.
Written WriteTemp(const Names &n, mode_t mode, const Filler &f) {
  char shown[4096];
  Join(shown, n.dir.path, n.temp);
  Fd out(UPDTDirFileCreate(n.dir.fd, n.dir.path, n.temp, O_RDWR, mode));
  if (out.fd < 0) {
    ZEM_LOG(LOG_ERR, "cannot create %s [%m]", shown);
    return Written::kFailed;
  }
  bool ok = Settle(out.fd, f, shown);
  int err = errno;
  ok = close(out.fd) == 0 && ok;
  out.fd = -1;
  if (ok) return Written::kDone;
  Drop(n.dir, n.temp);
  return err == ENOSPC || err == EDQUOT ? Written::kNoRoom : Written::kFailed;
}

// Writes the copy over the old file itself, as a plain copy does: the old
// bytes go first (their blocks are the room the copy needs), so a cut in
// between leaves the file part written, but never without its name. Flushed
// and compared with its source as the device holds it.
int WriteOver(const Names &n, mode_t mode, const Filler &f) {
  Drop(n.dir, n.keep);  // a second link would keep the old blocks taken
  ZEM_LOG(LOG_ERR, "no room beside %s: copying over it", n.shown);
  Fd out(openat(n.dir.fd, n.target, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  struct stat st;
  bool ok = out.fd >= 0 && fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ftruncate(out.fd, 0) == 0 && fchown(out.fd, 0, 0) == 0 && fchmod(out.fd, mode) == 0 &&
            Settle(out.fd, f, n.shown);
  ok = out.fd >= 0 && close(out.fd) == 0 && ok;
  out.fd = -1;
  if (!ok) {
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.shown);
    return -1;
  }
  return SyncFolder(n.dir) ? 0 : -1;
}

// Writes the replacement of name in the folder and renames it over the
// target (in a shared folder, a folder there is moved aside first: a rename
// takes the place of a file, never of a folder). A file system without room
// for both copies at once gets what noRoom allows.
int Replace(const Folder &d, const char *name, mode_t mode, const Filler &f, int64_t bytes,
            NoRoom noRoom) {
  Names n;
  if (!n.Make(d, name)) {
    ZEM_LOG(LOG_ERR, "path too long: %s/%s", d.path, name);
    return -1;
  }
  if (d.shared && UPDTDirFreeForFile(d.fd, d.path, name) != 0) {
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.shown);
    return -1;
  }
  mode &= kModeKept;
  bool inPlace = noRoom != NoRoom::kFail && !FitsBeside(d, bytes);
  if (inPlace && noRoom == NoRoom::kOver) return WriteOver(n, mode, f);
  if (inPlace && !DropOld(n)) return -1;
  Written w = WriteTemp(n, mode, f);
  // The measure is an estimate: a copy that still finds the device full
  // frees the old file and is written again.
  if (w == Written::kNoRoom && noRoom == NoRoom::kOver) return WriteOver(n, mode, f);
  if (w == Written::kNoRoom && noRoom == NoRoom::kInPlace && !inPlace) {
    inPlace = true;
    w = DropOld(n) ? WriteTemp(n, mode, f) : Written::kFailed;
  }
  if (w != Written::kDone || (!inPlace && !KeepOldLinked(n)) ||
      renameat(d.fd, n.temp, d.fd, n.target) != 0) {
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.shown);
    Drop(d, n.temp);
    return -1;
  }
  return ReleaseOld(n);
}

// The same, for szDir/szName, whose folder (the temporary's too, even for
// "boot/grub/x") is opened once for the whole replacement.
int ReplaceByPath(const char *szDir, const char *szName, mode_t mode, const Filler &f,
                  int64_t bytes, NoRoom noRoom) {
  OpenFolder folder;
  if (!folder.Open(szDir, szName)) {
    ZEM_LOG(LOG_ERR, "cannot open the folder of %s/%s [%m]", szDir, szName);
    return -1;
  }
  return Replace(folder.Get(), Leaf(szName), mode, f, bytes, noRoom);
}

// What a text replacement is filled with.
Filler Text(const char *pText, size_t cbText) {
  return Filler{[pText, cbText](int fd) { return WriteFull(fd, pText, cbText); }};
}

// Removes what a cut replacement of name left: its temporary and the second
// link that held the old file, nothing else.
int RemoveLeftovers(const Folder &d, const char *name) {
  Names n;
  if (!n.Make(d, name)) return -1;
  bool removed = false;
  for (const char *left : {n.temp, n.keep}) {
    struct stat st;
    if (fstatat(d.fd, left, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ZEM_LOG(LOG_ERR, "cannot remove %s/%s [%m]", d.path, left);
      return -1;
    }
    if (!Drop(d, left)) return -1;
    ZEM_LOG(LOG_ERR, "removed %s/%s, left by a cut run", d.path, left);
    removed = true;
  }
  return removed && !SyncFolder(d) ? -1 : 0;
}

// A regular file read whole from its start, for a copy of it.
struct Source {
  Fd in{-1};
  struct stat st {};
  const char *shown = "";
  bool Take(int fd, const char *path) {
    in.fd = fd;
    shown = path;
    if (in.fd >= 0 && fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
    ZEM_LOG(LOG_ERR, "cannot read %s [%m]", path);
    return false;
  }
  // Never waits at the open (a FIFO at the name): Take refuses what is not
  // a regular file, whose reads O_NONBLOCK does not change.
  bool Open(const char *path, int flags) {
    return Take(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags), path);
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
  Filler Copy() const {
    return Filler{[this](int fd) { return Fill(fd); }, in.fd, shown};
  }
  // A copy that keeps what a rename keeps of the source, so that a file
  // moved to another file system looks as one renamed.
  Filler Moved() const {
    Filler f = Copy();
    f.finish = [this](int fd) { return updater_keep_meta::KeepFd(in.fd, fd, st, shown); };
    return f;
  }
};

int ReplaceFrom(const char *szSource, const char *szDir, const char *szName, NoRoom noRoom) {
  if (szSource == nullptr || szDir == nullptr || szName == nullptr) return -1;
  Source src;
  if (!src.Open(szSource, 0)) return -1;
  return ReplaceByPath(szDir, szName, src.st.st_mode, src.Copy(), src.st.st_size, noRoom);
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

int FileSum(int fd, uint32_t *pSum, int64_t *pSize) {
  if (fd < 0 || pSum == nullptr || pSize == nullptr) return -1;
  static char buffer[kBlock];
  uint32_t crc = 0;
  int64_t size = 0;
  for (ssize_t r; (r = ReadFull(fd, buffer, sizeof buffer)) != 0; size += r) {
    if (r < 0) return -1;
    crc = Crc32(crc, reinterpret_cast<const unsigned char *>(buffer), static_cast<size_t>(r));
  }
  *pSum = crc;
  *pSize = size;
  return 0;
}

}  // namespace

// A file system kept in memory comes back empty after a power cut. One that
// cannot be examined is taken for such a one.
extern "C" int UPDTOutlivesPowerCut(const char *szDir) {
  Fd dir(szDir != nullptr ? open(szDir, O_PATH | O_CLOEXEC) : -1);
  return UPDTOutlivesPowerCutFd(dir.fd);
}

extern "C" int UPDTOutlivesPowerCutFd(int fd) {
  struct statfs fs;
  if (fd < 0 || fstatfs(fd, &fs) != 0) return 0;
  return fs.f_type != static_cast<decltype(fs.f_type)>(TMPFS_MAGIC) &&
                 fs.f_type != static_cast<decltype(fs.f_type)>(RAMFS_MAGIC)
             ? 1
             : 0;
}

extern "C" int UPDTSyncPath(const char *szPath) {
  Fd file(open(szPath, O_RDONLY | O_CLOEXEC));
  return file.fd >= 0 && fsync(file.fd) == 0 ? 0 : -1;
}

extern "C" int UPDTSyncDir(const char *szDir) {
  Fd dir(UPDTDirOpen(szDir));
  if (dir.fd >= 0) return UPDTDirSync(dir.fd, szDir);
  ZEM_LOG(LOG_ERR, "cannot flush folder %s [%m]", szDir);
  return -1;
}

extern "C" int UPDTReplaceFile(const char *szSource, const char *szDir, const char *szName) {
  return ReplaceFrom(szSource, szDir, szName, NoRoom::kFail);
}

extern "C" int UPDTReplaceFileAt(const char *szSource, int dirFd, const char *szDir,
                                 const char *szName) {
  Source src;
  if (szSource == nullptr || szDir == nullptr || szName == nullptr || strchr(szName, '/') ||
      !src.Open(szSource, 0)) {
    return -1;
  }
  return Replace(Folder{dirFd, szDir}, szName, src.st.st_mode, src.Copy(), src.st.st_size,
                 NoRoom::kFail);
}

extern "C" int UPDTReplaceFileTight(const char *szSource, const char *szDir, const char *szName) {
  return ReplaceFrom(szSource, szDir, szName, NoRoom::kInPlace);
}

extern "C" int UPDTReplaceFileOver(const char *szSource, const char *szDir, const char *szName) {
  return ReplaceFrom(szSource, szDir, szName, NoRoom::kOver);
}

extern "C" int UPDTReplaceFileFromFd(int sourceFd, const char *szSource, const char *szDir,
                                     const char *szName, int tight) {
  Source src;
  int fd = sourceFd >= 0 ? fcntl(sourceFd, F_DUPFD_CLOEXEC, 0) : -1;
  if (szSource == nullptr || szDir == nullptr || szName == nullptr || !src.Take(fd, szSource)) {
    return -1;
  }
  return ReplaceByPath(szDir, szName, src.st.st_mode, src.Copy(), src.st.st_size,
                       tight ? NoRoom::kInPlace : NoRoom::kOver);
}

extern "C" int UPDTReplaceFileText(const char *szDir, const char *szName, const char *pText,
                                   unsigned long cbText) {
  if (szDir == nullptr || szName == nullptr || (pText == nullptr && cbText != 0)) return -1;
  return ReplaceByPath(szDir, szName, 0644, Text(pText, cbText), static_cast<int64_t>(cbText),
                       NoRoom::kFail);
}

extern "C" int UPDTDirReplaceText(int fdDir, const char *szDir, const char *szName,
                                  const char *pText, size_t cbText) {
  if (szName == nullptr || (pText == nullptr && cbText != 0)) return -1;
  return Replace(Folder{fdDir, szDir != nullptr ? szDir : "?", true}, szName, 0644,
                 Text(pText, cbText), static_cast<int64_t>(cbText), NoRoom::kFail);
}

// Not emptied first: the name goes at once or not at all, so a file whose
// bytes tell the next run what to do (the backup's state) is never found
// cut short.
extern "C" int UPDTRemoveFileDurably(const char *szDir, const char *szName) {
  OpenFolder folder;
  if (szDir == nullptr || szName == nullptr || !folder.Open(szDir, szName)) return -1;
  return UPDTDirRemove(folder.dir.fd, folder.path, Leaf(szName));
}

extern "C" int UPDTRemoveLeftovers(const char *szDir, const char *szName) {
  OpenFolder folder;
  if (szDir == nullptr || szName == nullptr) return -1;
  if (!folder.Open(szDir, szName)) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  return RemoveLeftovers(folder.Get(), Leaf(szName));
}

extern "C" int UPDTDirRemoveLeftovers(int fdDir, const char *szDir, const char *szName) {
  if (szName == nullptr) return -1;
  return RemoveLeftovers(Folder{fdDir, szDir != nullptr ? szDir : "?"}, szName);
}

extern "C" int UPDTMoveFileAt(int srcDirFd, const char *szSrcDir, const char *szSrcName,
                              int dstDirFd, const char *szDstDir, const char *szName) {
  Names n;
  Source src;
  char from[4096];
  if (szSrcDir == nullptr || szSrcName == nullptr || szDstDir == nullptr || szName == nullptr ||
      strchr(szSrcName, '/') || strchr(szName, '/') ||
      !n.Make(Folder{dstDirFd, szDstDir}, szName) || !Join(from, szSrcDir, szSrcName)) {
    errno = EINVAL;
    return -1;
  }
  if (!src.Take(openat(srcDirFd, szSrcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), from)) {
    return -1;
  }
  Written w = WriteTemp(n, src.st.st_mode & kModeKept, src.Moved());
  if (w != Written::kDone) {
    errno = w == Written::kNoRoom ? ENOSPC : EIO;
    return -1;
  }
  // Never over another file: what stands at the name may be the only copy
  // of something else.
  if (renameat2(dstDirFd, n.temp, dstDirFd, n.target, RENAME_NOREPLACE) != 0) {
    int err = errno;
    ZEM_LOG(LOG_ERR, "cannot write %s [%m]", n.shown);
    Drop(n.dir, n.temp);
    errno = err;
    return -1;
  }
  if (!SyncFolder(n.dir)) return -1;
  // The copy is whole on the device: the source may go, emptied first so
  // that a cut cannot leave it without a name once more.
  const Folder source{srcDirFd, szSrcDir};
  return Drop(source, szSrcName) && SyncFolder(source) ? 0 : -1;
}

extern "C" int UPDTCopyFdWhole(int inFd, const char *szShown, int outFd) {
  Source src;
  int fd = inFd >= 0 ? fcntl(inFd, F_DUPFD_CLOEXEC, 0) : -1;
  if (szShown == nullptr || outFd < 0 || !src.Take(fd, szShown)) return -1;
  return Settle(outFd, src.Copy(), szShown) ? 0 : -1;
}

extern "C" int UPDTSameFile(const char *szFirst, const char *szSecond) {
  Fd a(open(szFirst, O_RDONLY | O_CLOEXEC));
  Fd b(open(szSecond, O_RDONLY | O_CLOEXEC));
  return a.fd >= 0 && b.fd >= 0 && SameBytes(a.fd, b.fd) ? 1 : 0;
}

extern "C" int UPDTSameFileFd(int first, const char *szSecond) {
  Fd b(open(szSecond, O_RDONLY | O_CLOEXEC));
  return first >= 0 && b.fd >= 0 && SameBytes(first, b.fd) ? 1 : 0;
}

extern "C" int UPDTFileSum(const char *szPath, uint32_t *pSum, int64_t *pSize) {
  if (szPath == nullptr) return -1;
  Fd in(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return FileSum(in.fd, pSum, pSize);
}

extern "C" int UPDTFileSumFd(int fd, uint32_t *pSum, int64_t *pSize) {
  return lseek(fd, 0, SEEK_SET) == 0 ? FileSum(fd, pSum, pSize) : -1;
}

extern "C" int64_t UPDTRoomFree(const char *szDir) {
  struct statvfs fs;
  return szDir != nullptr && statvfs(szDir, &fs) == 0 ? RoomFree(fs) : -1;
}

extern "C" int64_t UPDTRoomNeeded(const char *szDir, int64_t cbFile) {
  struct statvfs fs;
  return szDir != nullptr && statvfs(szDir, &fs) == 0 ? RoomNeeded(fs, cbFile) : -1;
}

extern "C" int64_t UPDTRoomHeld(const char *szPath) {
  struct stat st;
  if (szPath == nullptr || lstat(szPath, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}
