// What a rename keeps of a file, given to a copy of it: see
// updater_keep_meta.h.

#include "updater_keep_meta.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "updater_acl.h"
#include "updater_io.h"
#include "zem_log.h"

namespace updater_keep_meta {

namespace {

constexpr mode_t kModeBits = 07777;
constexpr mode_t kSetId = S_ISUID | S_ISGID;
using updater_acl::kAccess;
using updater_acl::kDefault;
// A value or name list that keeps changing size under the reads.
constexpr int kReadTries = 4;

using Bytes = std::vector<char>;

void Times(const struct stat &st, struct timespec (&times)[2]) {
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
}

void Refused(const char *what, const char *shown) {
  ZEM_LOG(LOG_ERR, "cannot keep the %s of %s [%m]", what, shown);
}

// Reads what read (a size query with no buffer, then the read into one)
// gives, never more than cap bytes: read again when it grew in between.
// out is left empty when nothing could be read.
template <typename Read>
bool ReadSized(Read read, size_t cap, Bytes *out) {
  for (int tries = 0; tries < kReadTries; ++tries) {
    out->clear();
    ssize_t size = read(nullptr, 0);
    if (size < 0) return false;
    if (static_cast<size_t>(size) > cap) {
      errno = E2BIG;
      return false;
    }
    if (size == 0) return true;
    out->assign(static_cast<size_t>(size), '\0');
    ssize_t n = read(out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return true;
    }
    out->clear();
    if (errno != ERANGE) return false;
  }
  return false;
}

bool NoneThere() { return errno == ENODATA || errno == ENOTSUP; }

// Reads the attribute name through read: true with its value, false with
// none (value empty), logged when it is there but cannot be read.
template <typename Read>
bool ReadAttribute(Read read, const char *name, const char *shown, Bytes *value, bool *readable) {
  bool had = ReadSized(read, XATTR_SIZE_MAX, value);
  *readable = had || NoneThere();
  if (!*readable) ZEM_LOG(LOG_ERR, "cannot read the attribute %s of %s [%m]", name, shown);
  return had;
}

// Gives to the attribute name the value that from holds, or takes it
// away when from has none (an ACL that to inherited from its folder, say).
// value: what from holds. False, logged, when to is left otherwise, and
// when from's cannot be read: to is then left without it, as where it
// cannot be written.
bool KeepAttribute(int from, int to, const char *name, const char *shown, Bytes *value) {
  auto read = [&](char *buffer, size_t size) { return fgetxattr(from, name, buffer, size); };
  bool readable;
  bool had = ReadAttribute(read, name, shown, value, &readable);
  if (had ? fsetxattr(to, name, value->data(), value->size(), 0) == 0
          : fremovexattr(to, name) == 0 || NoneThere()) {
    return readable;
  }
  ZEM_LOG(LOG_ERR, "cannot keep the attribute %s of %s [%m]", name, shown);
  return false;
}

bool IsAcl(const char *name) {
  return strcmp(name, kAccess) == 0 || strcmp(name, kDefault) == 0;
}

// Every attribute but the ACLs, which go apart. A list that cannot be read
// is logged; what was read of it is kept.
void KeepListed(int from, int to, const char *shown) {
  Bytes names, value;
  auto list = [&](char *buffer, size_t size) { return flistxattr(from, buffer, size); };
  if (!ReadSized(list, XATTR_LIST_MAX, &names) && !NoneThere()) {
    ZEM_LOG(LOG_ERR, "cannot read the attributes of %s [%m]", shown);
  }
  for (size_t at = 0; at < names.size();) {
    const char *name = names.data() + at;
    size_t length = strnlen(name, names.size() - at);
    if (length == names.size() - at) break;  // cut short: no name ends here
    at += length + 1;
    if (length > 0 && length <= XATTR_NAME_MAX && !IsAcl(name)) {
      KeepAttribute(from, to, name, shown, &value);
    }
  }
}

// What the owning group may do under an access ACL: its own entry within
// the mask. Nothing when the value cannot be read as an ACL.
mode_t GroupRights(const Bytes &acl) {
  mode_t group = 0, mask = 07;
  for (const updater_acl::Entry &e : updater_acl::Entries(acl.data(), acl.size())) {
    if (e.tag == ACL_GROUP_OBJ) group = e.perm & 07;
    if (e.tag == ACL_MASK) mask = e.perm & 07;
  }
  return group & mask;
}

// mode without an access ACL that its source had, or may have had: its
// group bits, which are the ACL's mask, narrowed to what the ACL gave the
// owning group (nothing, for an ACL that could not be read).
mode_t Narrowed(mode_t mode, const Bytes &acl) {
  return (mode & ~S_IRWXG) | GroupRights(acl) << 3;
}

// The mode that the copy of the FIFO or device node name in the folder
// open at from may take. Its extended attributes stay behind, so where it
// has an access ACL the mode is narrowed. The ACL is read by the name in
// /proc of a descriptor that only locates the node: a FIFO's open waits and
// a device's open may act. False when name is not, or no longer, the node
// st describes.
bool NodeMode(int from, const char *name, const struct stat &st, mode_t *mode) {
  updater_io::Fd node(openat(from, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat now;
  char path[32];
  if (node.fd < 0 || fstat(node.fd, &now) != 0) return false;
  if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    errno = ESTALE;
    return false;
  }
  snprintf(path, sizeof path, "/proc/self/fd/%d", node.fd);
  auto read = [&](char *buffer, size_t size) { return getxattr(path, kAccess, buffer, size); };
  Bytes acl;
  bool readable;
  bool had = ReadAttribute(read, kAccess, name, &acl, &readable);
  *mode = st.st_mode & kModeBits;
  if (had || !readable) *mode = Narrowed(*mode, acl);
  return true;
}

// What KeepAt gives, with mode for the mode bits.
void KeepNamed(int dirFd, const char *name, const struct stat &st, mode_t mode) {
  if (fchownat(dirFd, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    Refused("owner", name);
    mode &= ~kSetId;
  }
  if (!S_ISLNK(st.st_mode) && fchmodat(dirFd, name, mode, AT_SYMLINK_NOFOLLOW) != 0) {
    Refused("mode", name);
  }
  struct timespec times[2];
  Times(st, times);
  if (utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) != 0) Refused("times", name);
}

}  // namespace

bool KeepFd(int from, int fd, const struct stat &st, const char *shown) {
  mode_t mode = st.st_mode & kModeBits;
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    Refused("owner", shown);
    mode &= ~kSetId;  // root's now: never set-id to root on someone else's bytes
  }
  KeepListed(from, fd, shown);
  Bytes acl;
  if (S_ISDIR(st.st_mode)) KeepAttribute(from, fd, kDefault, shown, &acl);
  // The mode's group bits are the access ACL's mask, which the owning group
  // only has within its own entry: without the ACL, they narrow to that.
  bool aclKept = KeepAttribute(from, fd, kAccess, shown, &acl);
  if (!aclKept) mode = Narrowed(mode, acl);
  if (fchmod(fd, mode) != 0) {
    Refused("mode", shown);
    if (!aclKept) return false;
  }
  struct timespec times[2];
  Times(st, times);
  if (futimens(fd, times) != 0) Refused("times", shown);
  return true;
}

void KeepAt(int dirFd, const char *name, const struct stat &st) {
  KeepNamed(dirFd, name, st, st.st_mode & kModeBits);
}

bool MakeNode(int from, int dirFd, const char *name, const struct stat &st) {
  const mode_t type = st.st_mode & S_IFMT;
  mode_t mode;
  if (type != S_IFIFO && type != S_IFCHR && type != S_IFBLK && type != S_IFSOCK) {
    errno = EINVAL;
    return false;
  }
  if (!NodeMode(from, name, st, &mode)) return false;
  // Made private first: it is opened to others once it is theirs.
  if (mknodat(dirFd, name, type | 0600, st.st_rdev) != 0) return false;
  KeepNamed(dirFd, name, st, mode);
  return true;
}

}  // namespace updater_keep_meta
