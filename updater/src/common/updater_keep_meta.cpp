// What a rename keeps of a file, given to a copy of it: see
// updater_keep_meta.h.

#include "updater_keep_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace updater_keep_meta {

namespace {

constexpr mode_t kModeBits = 07777;

void Times(const struct stat &st, struct timespec (&times)[2]) {
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
}

}  // namespace

bool KeepFd(int fd, const struct stat &st) {
  struct timespec times[2];
  Times(st, times);
  return fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & kModeBits) == 0 &&
         futimens(fd, times) == 0;
}

bool KeepAt(int dirFd, const char *name, const struct stat &st) {
  struct timespec times[2];
  Times(st, times);
  return fchownat(dirFd, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISLNK(st.st_mode) ||
          fchmodat(dirFd, name, st.st_mode & kModeBits, AT_SYMLINK_NOFOLLOW) == 0) &&
         utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool MakeNode(int dirFd, const char *name, const struct stat &st) {
  const mode_t type = st.st_mode & S_IFMT;
  if (type != S_IFIFO && type != S_IFCHR && type != S_IFBLK && type != S_IFSOCK) {
    errno = EINVAL;
    return false;
  }
  // Made private first: it is opened to others once it is theirs.
  return mknodat(dirFd, name, type | 0600, st.st_rdev) == 0 && KeepAt(dirFd, name, st);
}

}  // namespace updater_keep_meta
