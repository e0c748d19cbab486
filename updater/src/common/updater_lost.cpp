// A copy in "lost+found" is removed only when its bytes are shown to be an
// original's. A copy that a power cut made short keeps its length but not
// all its bytes: the blocks whose writes were lost hold whatever they held
// before, which may be anyone's data. Such a file still holds the room the
// set needs, so it leaves the boot partition for the volume, whole, and is
// never deleted.

#define ZEM_LOG_MODULE "updater"

#include "updater_lost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "updater_durable.h"
#include "updater_path.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

constexpr char kLostDir[] = "zarnb@ckup.lost";
// Numbered names tried in the volume's folder for one lost file, then
// random ones.
constexpr int kNameTries = 100;
constexpr int kRandomTries = 8;

using updater_path::Join;

// The name the file-system check gives a file it found without one.
bool IsCheckName(const char *name) {
  return name[0] == '#' && name[1] != '\0' && name[1 + strspn(name + 1, "0123456789")] == '\0';
}

// Whether a file of size may be a copy of one of the originals, whole or
// cut short.
bool HasLengthOfOne(off_t size, const char *const *originals, int count) {
  struct stat st;
  for (int i = 0; i < count; ++i) {
    if (stat(originals[i], &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) return true;
  }
  return false;
}

// Whether the file at path holds the bytes of one of the originals.
bool IsWholeCopy(const char *path, const char *const *originals, int count) {
  uint32_t sum = 0, other = 0;
  int64_t size = -1, otherSize = -1;
  if (UPDTFileSum(path, &sum, &size) != 0) return false;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(originals[i], &st) == 0 && st.st_size == size &&
        UPDTFileSum(originals[i], &other, &otherSize) == 0 && otherSize == size && other == sum) {
      return true;
    }
  }
  return false;
}

// The volume's folder for lost files, root's own, open: what stood at its
// name and was not is moved aside. Every later step works through this
// descriptor, so a user who renames the folder or puts a link at its name
// once it is checked steers nothing: the file goes into the folder checked,
// wherever that now lies, or nowhere.
int OpenLostDir(const char *volume, char (&dir)[4096]) {
  int fd = Join(dir, volume, kLostDir) ? YLIBCOwnDirOpen(dir, 0700, 0) : -1;
  if (fd < 0) {
    ZEM_LOG(LOG_ERR, "cannot create %s/%s [%m]", volume, kLostDir);
    return -1;
  }
  if (UPDTSyncDir(volume) == 0) return fd;
  close(fd);
  return -1;
}

// Whether a copy may take name in dir: nothing stands there, and at its
// temporary's name nothing or root's own file (a copy a cut run left).
bool Usable(int dir, const char *name) {
  char temp[256];
  struct stat st;
  int n = snprintf(temp, sizeof temp, ".%s.tmp", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return false;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  if (fstatat(dir, temp, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return YLIBCOwnStatIsRoots(&st, S_IFREG) == 1;
}

// The first of "name", "name.2", "name.3"... that dir leaves free for a
// copy (an inode number comes again on a later cut), then a random
// "name.<16 hex digits>": a folder of root's that someone renamed to this
// name may hold names that are not root's, and nobody can hold a name that
// no one knows beforehand.
bool FreeName(int dir, const char *name, char (&out)[256]) {
  for (int i = 1; i <= kNameTries + kRandomTries; ++i) {
    uint64_t r = 0;
    if (i > kNameTries && getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      return false;
    }
    int n = i == 1            ? snprintf(out, sizeof out, "%s", name)
            : i <= kNameTries ? snprintf(out, sizeof out, "%s.%d", name, i)
                              : snprintf(out, sizeof out, "%s.%016" PRIx64, name, r);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) return false;
    if (Usable(dir, out)) return true;
  }
  return false;
}

bool Fits(const char *volume, off_t size) {
  int64_t room = UPDTRoomFree(volume), need = UPDTRoomNeeded(volume, size);
  return room >= 0 && need >= 0 && room >= need;
}

// Moves the lost file name, in the folder lost open at lostFd, to the
// volume, or logs why it stays.
void MoveToVolume(int lostFd, const char *lost, const char *name, off_t size, const char *volume) {
  char dir[4096], target[256];
  const char *why = nullptr;
  int dirFd = -1;
  // A RAM file system comes back empty after a power cut: a file moved
  // there would be lost at the next one.
  if (volume == nullptr || UPDTOutlivesPowerCut(volume) != 1) {
    why = "does not outlive a power cut";
  } else if (!Fits(volume, size)) {
    why = "has no room for it";
  } else if ((dirFd = OpenLostDir(volume, dir)) < 0 || !FreeName(dirFd, name, target)) {
    why = "cannot take it";
  } else if (UPDTMoveFileAt(lostFd, lost, name, dirFd, dir, target) != 0) {
    why = errno == ENOSPC || errno == EDQUOT ? "has no room for it" : "cannot take it";
  } else {
    ZEM_LOG(LOG_ERR, "moved %s/%s to %s/%s: not a whole copy of the updater's files", lost, name,
            dir, target);
  }
  if (dirFd >= 0) close(dirFd);
  if (why == nullptr) return;
  ZEM_LOG(LOG_ERR, "left %s/%s in place, not a whole copy of the updater's files: %s %s", lost,
          name, volume != nullptr ? volume : "the volume", why);
}

}  // namespace

extern "C" int UPDTRemoveLostCopies(const char *szDir, const char *const *pOriginals, int count,
                                    const char *szVolume) {
  char lost[4096], path[4096];
  if (szDir == nullptr || (count > 0 && pOriginals == nullptr) || !Join(lost, szDir, "lost+found")) {
    return -1;
  }
  int fd = open(lost, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    return errno == ENOENT ? 0 : -1;
  }
  bool removed = false;
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    struct stat st;
    if (!IsCheckName(e->d_name) || fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 || st.st_size == 0 ||
        !Join(path, lost, e->d_name) || !HasLengthOfOne(st.st_size, pOriginals, count)) {
      continue;
    }
    if (!IsWholeCopy(path, pOriginals, count)) {
      MoveToVolume(fd, lost, e->d_name, st.st_size, szVolume);
    } else if (unlinkat(fd, e->d_name, 0) == 0) {
      ZEM_LOG(LOG_ERR, "removed %s, a copy that a cut run left without a name", path);
      removed = true;
    }
  }
  closedir(d);
  return !removed || UPDTSyncDir(lost) == 0 ? 0 : -1;
}
