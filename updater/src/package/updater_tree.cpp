// Folders moved across file systems and cleared, through descriptors only.
// A folder that was opened is worked on wherever it now lies: whoever may
// rename beside it can move it, or put a link at its name, without steering
// what root reads, writes or removes.

#include "updater_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "updater_acl.h"
#include "updater_dir_files.h"
#include "updater_durable.h"
#include "updater_io.h"
#include "updater_keep_meta.h"
#include "updater_path.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

using updater_io::Fd;
using updater_io::FolderNames;
using updater_keep_meta::KeepAt;
using updater_keep_meta::KeepFd;
using updater_keep_meta::MakeNode;

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The lines of one walk that name entries of its tree: the first
// UPDT_TREE_NAMED_MAX are logged, the rest only counted, for one line at
// the end.
class NamedLines {
 public:
  // Whether the next line that names an entry is logged.
  bool Next() { return ++count_ <= UPDT_TREE_NAMED_MAX; }
  // How many were counted and not logged.
  int More() const { return count_ > UPDT_TREE_NAMED_MAX ? count_ - UPDT_TREE_NAMED_MAX : 0; }

 private:
  int count_ = 0;
};

// Root's emptying of a tree it opened, as a rename would leave nothing
// there: root's and the tree owner's entries go, whatever their links or
// modes, for the walk never leaves the descriptors it opened and never
// follows a link, so what it unlinks is only a name inside the tree. A third
// user's entry (one the owner let them put in a folder of the tree) is never
// removed or walked into: it is stepped over, so only it and the folders
// leading to it stay, each named in the log, and the walk goes on past it.
class Emptying {
 public:
  Emptying(uid_t owner, std::string shown) : owner_(owner), shown_(std::move(shown)) {}

  // Empties the folder open at fd; true when nothing stays in it.
  bool Run(int fd) {
    bool empty = EmptyFolder(fd, "");
    if (left_.More() > 0) {
      ZEM_LOG(LOG_ERR, "left %d more entries in %s", left_.More(), shown_.c_str());
    }
    return empty;
  }

 private:
  bool Own(const struct stat &st) const { return st.st_uid == 0 || st.st_uid == owner_; }

  // What stays at rel: a third user's (err 0), or what could not go.
  bool Leave(const std::string &rel, int err) {
    if (left_.Next()) {
      std::string path = rel.empty() ? shown_ : shown_ + "/" + rel;
      errno = err;
      if (err == 0) {
        ZEM_LOG(LOG_ERR, "left %s: not root's or its owner's", path.c_str());
      } else {
        ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", path.c_str());
      }
    }
    return false;
  }

  // The folder open at fd, at rel below the top: checked through its own
  // descriptor, for another folder may have been renamed to its name since
  // its entry was looked at.
  bool EmptyFolder(int fd, const std::string &rel) {
    struct stat self;
    std::vector<std::string> names;
    if (fstat(fd, &self) != 0 || !FolderNames(fd, &names)) return Leave(rel, errno);
    if (!Own(self)) return Leave(rel, 0);
    bool empty = true;
    for (const std::string &name : names) {
      empty = RemoveEntry(fd, rel.empty() ? name : rel + "/" + name, name.c_str()) && empty;
    }
    return empty;
  }

  // One entry, at rel below the top: root's or the owner's removed (a
  // folder once it is empty), anything else left.
  bool RemoveEntry(int fd, const std::string &rel, const char *name) {
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT || Leave(rel, errno);
    }
    if (!Own(st)) return Leave(rel, 0);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(fd, name, kOpenDir));
      if (sub.fd < 0) return errno == ENOENT || Leave(rel, errno);
      if (!EmptyFolder(sub.fd, rel)) return false;
    }
    if (unlinkat(fd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) {
      return true;
    }
    return Leave(rel, errno);
  }

  uid_t owner_;
  std::string shown_;  // the tree's path, for the log
  NamedLines left_;  // a third user who fills a folder cannot fill the log
};

// One folder's copy: its top, and where the first name of every file met
// with more than one link was copied (relative to the top), so that its
// other names in the tree become links to that copy, as a rename keeps them.
struct TreeCopy {
  int top;
  std::map<std::pair<dev_t, ino_t>, std::string> firstCopied;
  // A copy that fails deep in a tree names each folder on the way up.
  NamedLines failed;
};

// One file: made afresh, written, flushed and read back against its source,
// then given what a rename keeps of it and flushed again.
bool CopyFile(int from, int to, const char *name, const struct stat &st) {
  Fd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Fd out(openat(to, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat now;
  return in.fd >= 0 && out.fd >= 0 && fstat(in.fd, &now) == 0 && S_ISREG(now.st_mode) &&
         now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
         UPDTCopyFdWhole(in.fd, name, out.fd) == 0 && KeepFd(in.fd, out.fd, now, name) &&
         fsync(out.fd) == 0;
}

bool CopyLink(int from, int to, const char *name, const struct stat &st) {
  char target[4096];
  ssize_t n = readlinkat(from, name, target, sizeof target - 1);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target - 1) return false;
  target[n] = '\0';
  if (symlinkat(target, to, name) != 0) return false;
  KeepAt(to, name, st);
  return true;
}

// The folder at rel below the copy's top, each step opened without
// following a link.
int OpenBelow(int top, const std::string &rel) {
  Fd at(fcntl(top, F_DUPFD_CLOEXEC, 0));
  for (size_t begin = 0; at.fd >= 0 && begin < rel.size();) {
    size_t end = rel.find('/', begin);
    if (end == std::string::npos) end = rel.size();
    Fd next(openat(at.fd, rel.substr(begin, end - begin).c_str(), kOpenDir));
    std::swap(at.fd, next.fd);
    begin = end + 1;
  }
  int fd = at.fd;
  at.fd = -1;
  return fd;
}

// Another name of a file copied already: a link to its copy.
bool LinkToCopy(const TreeCopy &t, const std::string &first, int to, const char *name) {
  size_t slash = first.rfind('/');
  Fd dir(OpenBelow(t.top, slash == std::string::npos ? "" : first.substr(0, slash)));
  const char *leaf = first.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return dir.fd >= 0 && linkat(dir.fd, leaf, to, name, 0) == 0;
}

bool CopyInto(TreeCopy &t, int from, int to, const std::string &at);

// A folder: made private, filled, then given what a rename keeps of it
// (its times once its entries are written) and flushed.
bool CopySubfolder(TreeCopy &t, int from, int to, const std::string &at, const char *name) {
  if (mkdirat(to, name, 0700) != 0) return false;
  Fd sub(openat(from, name, kOpenDir)), made(openat(to, name, kOpenDir));
  struct stat st;
  return sub.fd >= 0 && made.fd >= 0 && fstat(sub.fd, &st) == 0 &&
         CopyInto(t, sub.fd, made.fd, at + name + "/") && KeepFd(sub.fd, made.fd, st, name) &&
         fsync(made.fd) == 0;
}

bool CopyOne(int from, int to, const char *name, const struct stat &st) {
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, name, st);
  if (S_ISLNK(st.st_mode)) return CopyLink(from, to, name, st);
  return MakeNode(from, to, name, st);
}

// One entry of the folder open at from into the folder open at to, which
// lies at at below the copy's top.
bool CopyEntry(TreeCopy &t, int from, int to, const std::string &at, const char *name) {
  struct stat st;
  if (fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return CopySubfolder(t, from, to, at, name);
  if (st.st_nlink < 2) return CopyOne(from, to, name, st);
  auto first = t.firstCopied.find({st.st_dev, st.st_ino});
  if (first != t.firstCopied.end()) return LinkToCopy(t, first->second, to, name);
  if (!CopyOne(from, to, name, st)) return false;
  t.firstCopied.emplace(std::make_pair(st.st_dev, st.st_ino), at + name);
  return true;
}

bool CopyInto(TreeCopy &t, int from, int to, const std::string &at) {
  std::vector<std::string> names;
  if (!FolderNames(from, &names)) return false;
  for (const std::string &name : names) {
    if (!CopyEntry(t, from, to, at, name.c_str())) {
      if (t.failed.Next()) ZEM_LOG(LOG_ERR, "cannot copy %s [%m]", name.c_str());
      return false;
    }
  }
  return true;
}

// Takes the ACL name away from the folder open at fd; true when it has none.
bool NoAcl(int fd, const char *name) {
  return fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// A new folder of root's own at name in the folder open at fd, what stood
// there moved aside first; its descriptor, or -1. It is made with no
// permission bits, a mode no folder of root's keeps, and used only when the
// descriptor shows exactly that: root's, of that mode and empty. Whoever may
// rename in the folder can put another folder of root's at the name between
// the make and the open (a private one, say), and root must not write its
// copies into that one or open it up. It gets its mode through the
// descriptor, and loses the ACLs it inherited from the folder it was made
// in, so that nothing made in the copy inherits them: each entry gets only
// its own source's.
int MakeFolder(int fd, const char *dir, const char *name) {
  if (UPDTTreeClear(fd, dir, name) != 0 || mkdirat(fd, name, 0) != 0) return -1;
  int made = openat(fd, name, kOpenDir);
  struct stat st;
  std::vector<std::string> names;
  if (made >= 0 && fstat(made, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & 07777) == 0 && FolderNames(made, &names) && names.empty() &&
      NoAcl(made, updater_acl::kDefault) && NoAcl(made, updater_acl::kAccess) &&
      fchmod(made, 0700) == 0) {
    return made;
  }
  if (made >= 0) close(made);
  errno = EPERM;
  return -1;
}

// Removes the folder open at fd, which name in the folder open at dirFd
// named (shown in the log), as owner's tree: emptied, then removed by the
// name, which only an empty folder leaves. False when anything stays in it,
// or the name now holds something else: the caller moves it aside whole or
// leaves it where it lies.
bool RemoveOpened(int dirFd, const char *name, int fd, uid_t owner, const std::string &shown) {
  return Emptying(owner, shown).Run(fd) &&
         (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

using updater_path::Join;

// The folder's copy under its temporary name in the folder open at fdTo,
// renamed to toName when whole. shown: the folder's path, for the log.
bool CopyFolder(int source, const struct stat &st, int fdTo, const char *toDir, const char *temp,
                const char *toName, const char *shown) {
  Fd made(MakeFolder(fdTo, toDir, temp));
  TreeCopy t{made.fd, {}, {}};
  bool ok = made.fd >= 0 && CopyInto(t, source, made.fd, "") &&
            KeepFd(source, made.fd, st, toName) && fsync(made.fd) == 0 &&
            renameat2(fdTo, temp, fdTo, toName, RENAME_NOREPLACE) == 0;
  if (ok) return UPDTDirSync(fdTo, toDir) == 0;
  int err = errno;
  if (t.failed.More() > 0) {
    ZEM_LOG(LOG_ERR, "cannot copy %d more entries in %s", t.failed.More(), shown);
  }
  // Root made every entry of the copy in its private folder, with the
  // source owner's ownership; what is left, or a name taken in between, is
  // cleared as any stale temporary is, by the next copy.
  if (made.fd >= 0) RemoveOpened(fdTo, temp, made.fd, st.st_uid, std::string(toDir) + "/" + temp);
  errno = err;
  return false;
}

}  // namespace

extern "C" int UPDTTreeMoveAcross(int fdFrom, const char *szFromDir, const char *szName, int fdTo,
                                  const char *szToDir, const char *szToName) {
  struct stat st;
  if (szFromDir == nullptr || szName == nullptr || szToDir == nullptr || szToName == nullptr ||
      fstatat(fdFrom, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) return UPDTMoveFileAt(fdFrom, szFromDir, szName, fdTo, szToDir, szToName);
  char temp[256], aside[256], shown[4096];
  int cb = snprintf(temp, sizeof temp, ".%s.tmp", szToName);
  int cbAside = snprintf(aside, sizeof aside, ".%s.moved", szName);
  Fd source(openat(fdFrom, szName, kOpenDir));
  struct stat top;
  if (cb <= 0 || static_cast<size_t>(cb) >= sizeof temp || cbAside <= 0 ||
      static_cast<size_t>(cbAside) >= sizeof aside || !Join(shown, szFromDir, szName) ||
      source.fd < 0 || fstat(source.fd, &top) != 0 ||
      !CopyFolder(source.fd, top, fdTo, szToDir, temp, szToName, shown)) {
    return -1;
  }
  // The copy is whole on the device: the source leaves its name in one
  // step, so a cut leaves the package without it and the copy to move back.
  char gone[256];
  if (UPDTDirRenameToFree(fdFrom, szName, fdFrom, aside, gone, sizeof gone) != 0 ||
      UPDTDirSync(fdFrom, szFromDir) != 0) {
    ZEM_LOG(LOG_ERR, "cannot remove %s [%m]", shown);
    return -1;
  }
  // Root empties what it copied, as a rename would have left nothing:
  // root's and the tree owner's entries, never a third user's, which stays
  // under the name the tree was moved aside to, with the folders above it.
  if (!RemoveOpened(fdFrom, gone, source.fd, top.st_uid, std::string(szFromDir) + "/" + gone)) {
    ZEM_LOG(LOG_ERR, "left %s as %s/%s: not all of it is root's or its owner's", shown, szFromDir,
            gone);
  }
  return 0;
}

extern "C" int UPDTTreeClear(int fdDir, const char *szDir, const char *szName) {
  if (szDir == nullptr || szName == nullptr) return -1;
  Fd fd(openat(fdDir, szName, kOpenDir));
  if (fd.fd < 0 && errno == ENOENT) return 0;
  struct stat dir, st;
  const bool opened = fd.fd >= 0 && fstat(fd.fd, &st) == 0;
  const bool roots = opened && YLIBCOwnStatIsRoots(&st, S_IFDIR) == 1;
  // Where another account may rename in the folder, any folder of root's
  // can be renamed to the name: it is not known to be the one root put.
  const bool onlyRoot = fstat(fdDir, &dir) == 0 && dir.st_uid == 0 &&
                        ((dir.st_mode & 022) == 0 || ((dir.st_mode & S_ISVTX) != 0 && roots));
  // Only root can have put it there: a copy root began and a cut left,
  // whoever owns it, removed as its owner's. What a third user put in it
  // stays, and goes aside with the folders leading to it.
  const std::string shown = std::string(szDir) + "/" + szName;
  if (opened && onlyRoot && RemoveOpened(fdDir, szName, fd.fd, st.st_uid, shown)) return 0;
  if (UPDTDirMoveAside(fdDir, szDir, szName) == 0) return 0;
  ZEM_LOG(LOG_ERR, "remove %s fail [%m]", shown.c_str());
  return -1;
}
