// The folders on the way to the volume decide who may rename or remove what
// root puts there. Where anyone but root may rename the volume's folder, or
// any folder above it, a local user can take the staged archive and its
// checksum list aside once the run has ended, with the folder that holds
// them, and put their own at the names; the next boot unpacks theirs as
// root. No care taken during the run holds until then, so the run changes
// nothing at all.

#define ZEM_LOG_MODULE "updater"

#include "updater_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "updater_acl.h"
#include "updater_dir_files.h"
#include "updater_io.h"
#include "updater_settings.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

using updater_io::Fd;

// The kernel follows no more links than this in one path; a longer chain
// fails the later steps as it fails here.
constexpr int kMaxLinks = 40;

// Whether the folder's access list lets a user or group it names write.
// Their write passes only through the mask, which the mode shows as its
// group bits: the caller refuses on those bits, and this only says who.
bool AccessListNamesAWriter(int fd) {
  ssize_t size = fgetxattr(fd, updater_acl::kAccess, nullptr, 0);
  if (size <= 0 || size > XATTR_SIZE_MAX) return false;
  std::vector<char> list(static_cast<size_t>(size));
  size = fgetxattr(fd, updater_acl::kAccess, list.data(), list.size());
  if (size <= 0) return false;
  for (const updater_acl::Entry &e : updater_acl::Entries(list.data(), static_cast<size_t>(size))) {
    bool named = e.tag == ACL_USER || e.tag == ACL_GROUP;
    if (named && (e.perm & ACL_WRITE) != 0) return true;
  }
  return false;
}

// Who besides root may rename or remove root's entries in the folder, or
// nullptr when nobody may. Without the sticky bit, anyone who may write a
// folder may rename or remove every entry in it; its owner may in any case.
const char *OthersWhoMayRename(int fd, const struct stat &st) {
  if (st.st_uid != 0) return "its owner";
  if ((st.st_mode & S_ISVTX) != 0) return nullptr;
  if ((st.st_mode & S_IWOTH) != 0) return "anyone";
  if ((st.st_mode & S_IWGRP) == 0) return nullptr;
  return AccessListNamesAWriter(fd) ? "a user or group its access list names" : "its group";
}

bool IsSticky(const struct stat &st) { return (st.st_mode & S_ISVTX) != 0; }

enum class Step { kOn, kAccepted, kRefused };

// The way from "/" to the volume, walked as the kernel resolves it, one name
// at a time through the folder last opened; a link is read and its target
// walked the same way. Every folder passed must be one whose entries only
// root may rename (inside a sticky one, only their owner: there the next
// entry, link or folder, must be root's). Then nobody but root can change
// where the volume's name leads, and the later steps, which take the
// volume by its name, reach the folder checked here.
class Walk {
 public:
  Walk(const char *volume, std::string fromRoot) : volume_(volume), rest_(std::move(fromRoot)) {}

  // 0, or -1 once refused (logged). A name that is missing where only root
  // could make it, or that is no folder, is left to the steps that write on
  // the volume: they fail as they always have.
  int Run() {
    if (!Enter(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "/")) return Result();
    while (step_ == Step::kOn && !rest_.empty()) Next(TakeName());
    return Result();
  }

 private:
  int Result() const { return step_ == Step::kRefused ? -1 : 0; }

  std::string TakeName() {
    size_t slash = rest_.find('/');
    std::string name = rest_.substr(0, slash);
    rest_.erase(0, slash == std::string::npos ? rest_.size() : slash + 1);
    return name;
  }

  // The line names the folder that fails, the volume by the name it was
  // given.
  void Refuse(const std::string &where, const struct stat &st, const char *who) {
    ZEM_LOG(LOG_ERR,
            "refused to update on %s (owner %u, mode %04o): %s may rename or remove root's files "
            "there; nothing is changed",
            rest_.empty() ? volume_ : where.c_str(), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777), who);
    step_ = Step::kRefused;
  }

  std::string Below(const std::string &name) const {
    return path_ == "/" ? "/" + name : path_ + "/" + name;
  }

  // Makes fd the folder where the walk stands, once it passes the rule.
  bool Enter(int fd, const std::string &path) {
    Fd opened(fd);
    struct stat st;
    if (opened.fd < 0 || fstat(opened.fd, &st) != 0) return AcceptAndStop();
    if (const char *who = OthersWhoMayRename(opened.fd, st)) {
      Refuse(path, st, who);
      return false;
    }
    std::swap(here_.fd, opened.fd);
    here_st_ = st;
    path_ = path;
    return true;
  }

  // What is left of the way is for the steps that write on the volume.
  bool AcceptAndStop() {
    step_ = Step::kAccepted;
    return false;
  }

  void Next(const std::string &name) {
    if (name.empty() || name == ".") return;
    if (name == "..") return Up();
    struct stat st;
    if (fstatat(here_.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Inside a sticky folder anyone may make the missing name their own.
      if (errno == ENOENT && IsSticky(here_st_)) {
        Refuse(Below(name), here_st_, "anyone");
        return;
      }
      AcceptAndStop();
      return;
    }
    if (S_ISLNK(st.st_mode)) return Follow(name, st);
    if (!S_ISDIR(st.st_mode)) {
      AcceptAndStop();
      return;
    }
    Enter(openat(here_.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
          Below(name));
  }

  // The parent of a folder the walk reached is the folder it came from,
  // which passed already.
  void Up() {
    if (path_ == "/") return;
    Fd parent(openat(here_.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0 || fstat(parent.fd, &here_st_) != 0) {
      AcceptAndStop();
      return;
    }
    std::swap(here_.fd, parent.fd);
    size_t slash = path_.rfind('/');
    path_.erase(slash == 0 ? 1 : slash);
  }

  // Inside a sticky folder a link's owner may replace it.
  void Follow(const std::string &name, const struct stat &st) {
    if (IsSticky(here_st_) && st.st_uid != 0) {
      Refuse(Below(name), st, "its owner");
      return;
    }
    char target[PATH_MAX];
    ssize_t n = readlinkat(here_.fd, name.c_str(), target, sizeof target);
    if (++links_ > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) {
      AcceptAndStop();
      return;
    }
    std::string to(target, static_cast<size_t>(n));
    rest_ = rest_.empty() ? to : to + "/" + rest_;
    if (to[0] == '/') Enter(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "/");
  }

  const char *volume_;
  std::string rest_;
  std::string path_;
  Fd here_{-1};
  struct stat here_st_ {};
  int links_ = 0;
  Step step_ = Step::kOn;
};

// Whether the later steps, which join "<volume>/<name>", find the volume
// from "/" whatever folder they run in: so too an empty name.
bool IsFromRoot(const char *volume) { return volume[0] == '/' || volume[0] == '\0'; }

// The volume's name as the kernel resolves it: from "/", or for a relative
// name from the folder the updater runs in. A relative name whose folder
// has no name from "/" (removed, or too deep to name) cannot be walked, nor
// reached by the later steps: refused (logged), false.
bool FromRoot(const char *volume, std::string *path) {
  if (IsFromRoot(volume)) {
    *path = volume[0] == '\0' ? "/" : volume;
    return true;
  }
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) {
    ZEM_LOG(LOG_ERR,
            "refused to update on %s: the current folder cannot be named from \"/\" (%s); "
            "nothing is changed",
            volume, strerror(errno));
    return false;
  }
  std::string folder(here);
  *path = (folder == "/" ? folder : folder + "/") + volume;
  return true;
}

// The later steps run from inside the package folder, where a relative name
// would lead elsewhere: they take the volume by the name it was checked
// under. A name that does not fit the run settings is refused.
bool NameFromRoot(const std::string &path) {
  char *volume = gUpdtSettings.szVolume;
  if (IsFromRoot(volume)) return true;
  if (path.size() < sizeof gUpdtSettings.szVolume) {
    memcpy(volume, path.c_str(), path.size() + 1);
    return true;
  }
  ZEM_LOG(LOG_ERR,
          "refused to update on %s: named from \"/\" it is longer than %zu characters; nothing "
          "is changed",
          volume, sizeof gUpdtSettings.szVolume - 1);
  return false;
}

// The names of path, "." and empty ones left out.
std::vector<std::string> Names(const std::string &path) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  return names;
}

// The first n names of path, from where path starts.
std::string Prefix(const std::string &path, const std::vector<std::string> &names, size_t n) {
  std::string prefix = path[0] == '/' ? "" : ".";
  for (size_t i = 0; i < n; ++i) prefix += "/" + names[i];
  return prefix.empty() ? "/" : prefix;
}

// The folder on the way to path nearest to its end that exists, open in
// *here and named in *where, and the names below it still missing; false
// when a name on the way is no folder or cannot be looked at.
bool NearestFolder(const std::string &path, Fd *here, std::string *where,
                   std::vector<std::string> *missing) {
  std::vector<std::string> names = Names(path);
  for (size_t n = names.size() + 1; n-- > 0;) {
    *where = Prefix(path, names, n);
    here->fd = open(where->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here->fd < 0 && errno == ENOENT) continue;
    missing->assign(names.begin() + static_cast<std::ptrdiff_t>(n), names.end());
    return here->fd >= 0;
  }
  return false;
}

// Makes the folder name in the one open at *here, root's and at most 0755,
// or takes the one of root's that stands there, never through a link, and
// moves *here into it. A folder made is flushed into its parent.
bool MakeBelow(Fd *here, std::string *where, const std::string &name) {
  bool made = mkdirat(here->fd, name.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return false;
  Fd next(openat(here->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (next.fd < 0 || fstat(next.fd, &st) != 0 || YLIBCOwnStatIsRoots(&st, S_IFDIR) != 1) {
    return false;
  }
  if (made && UPDTDirSync(here->fd, where->c_str()) != 0) return false;
  std::swap(here->fd, next.fd);
  *where = *where == "/" ? "/" + name : *where + "/" + name;
  return true;
}

// Whether names may be made in the folder open at fd: it lies off the
// system disk, and only root may make a name there (as the walk accepts a
// missing one). On "/"'s file system a volume that is missing is one not
// mounted, and what is made at its path would fill the system disk.
bool MayMakeIn(int fd) {
  struct stat st, root;
  if (fstat(fd, &st) != 0 || stat("/", &root) != 0 || st.st_dev == root.st_dev) return false;
  return !IsSticky(st) && OthersWhoMayRename(fd, st) == nullptr;
}

}  // namespace

extern "C" int UPDTVolumeCheck(void) {
  std::string path;
  if (!FromRoot(gUpdtSettings.szVolume, &path)) return -1;
  return Walk(gUpdtSettings.szVolume, path).Run();
}

extern "C" int UPDTVolumeNameFromRoot(void) {
  std::string path;
  return FromRoot(gUpdtSettings.szVolume, &path) && NameFromRoot(path) ? 0 : -1;
}

extern "C" int UPDTVolumeMake(void) {
  const char *volume = gUpdtSettings.szVolume;
  Fd here(-1);
  std::string where;
  std::vector<std::string> missing;
  if (!NearestFolder(volume[0] == '\0' ? "/" : volume, &here, &where, &missing)) return -1;
  if (missing.empty()) return 0;
  if (!MayMakeIn(here.fd)) return -1;
  for (const std::string &name : missing) {
    if (!MakeBelow(&here, &where, name)) return -1;
  }
  return 0;
}
