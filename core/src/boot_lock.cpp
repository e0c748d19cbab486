// The boot lock: the semaphore plus the kernel's install flag, which tells
// the kernel that a boot partition is being changed while the lock is held.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "boot_sem.h"
#include "ylibc_log.h"
#include "ylibc_own.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"

namespace {

constexpr char kInstallFlag[] = "/proc/sys/kernel/zarn_install_flag";

int OpenFlag() {
  int fd = open(kInstallFlag, O_RDWR | O_CLOEXEC);
  if (fd < 0) YLIBC_LOG_PAREN(LOG_ERR, "failed to open %s", kInstallFlag);
  return fd;
}

bool WriteFlag(int fd, char value) { return YLIBCProcWrite(fd, &value, 1) == 1; }

bool IsLink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void LogRefused(const char *dir) {
  YLIBC_LOG_PAREN(LOG_ERR, "refused mount point %s: not a folder of root's own", dir);
}

// The mount point, opened without following a link there. The updater
// writes the boot partition through it as root, so it must be a folder that
// only root can change: a link there is refused (the partition is never
// mounted where a link points), and a folder or file of another user's in
// "/tmp" is moved aside and the folder made afresh (YLIBCOwnDirOpen), so that
// what a user puts there keeps no update from mounting. The folders above it
// are made only when the folder itself cannot be.
int OpenMountPoint(const char *dir) {
  if (IsLink(dir)) {
    LogRefused(dir);
    return -1;
  }
  int fd = YLIBCOwnDirOpen(dir, 0700, 0);
  if (fd >= 0) return fd;
  if (YLIBCExec("/bin/mkdir", "-p", "-m", "0700", dir) != 0) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to mkdir.");
    return -1;
  }
  fd = IsLink(dir) ? -1 : YLIBCOwnDirOpen(dir, 0700, 0);
  if (fd < 0) LogRefused(dir);
  return fd;
}

// ext2 first, then vfat; a busy device is in use by someone else, and a
// second file-system type would not free it. The mount goes onto the folder
// that was checked, through its descriptor, so that nothing put at its path
// in between is mounted on instead.
int MountEither(const char *device, const char *dir, int dirFd) {
  char target[32];
  snprintf(target, sizeof target, "/proc/self/fd/%d", dirFd);
  if (mount(device, target, "ext2", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  if (mount(device, target, "vfat", MS_SILENT, nullptr) == 0) return 0;
  if (errno != EBUSY) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", device, dir, errno);
  }
  return -1;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNPlatformIsX86(void) { return 1; }

namespace {

// Tells the kernel a boot partition is being changed: true when the
// install flag now reads "1" (logged otherwise).
bool SetFlag() {
  if (!ZARNPlatformIsX86()) return true;
  int fd = OpenFlag();
  if (fd < 0) return false;
  bool written = WriteFlag(fd, '1');
  if (!written) YLIBC_LOG_PAREN(LOG_ERR, "failed to inc refcnt on %s", kInstallFlag);
  close(fd);
  return written;
}

bool Wait() {
  if (BootSemWait()) return true;
  int cause = errno;
  syslog(LOG_ERR, "Wait fail");
  errno = cause;
  return false;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNBootLock(void) {
  if (!Wait()) return 0;
  if (SetFlag()) return 1;
  ZARNBootSemSignal();
  return 0;
}

int BootLockForMount(const char *device) {
  if (!Wait()) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to take the boot lock (%s): %s not mounted",
                    BootSemCause(errno), device);
    return 0;
  }
  SetFlag();
  return 1;
}

namespace {

// 1 when the install flag now reads "0".
int ClearFlag() {
  if (!ZARNPlatformIsX86()) return 1;
  int fd = OpenFlag();
  if (fd < 0) return 0;
  int result = 1;
  if (!WriteFlag(fd, '0')) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to dec refcnt on %s", kInstallFlag);
    result = 0;
  }
  close(fd);
  return result;
}

}  // namespace

// Only the holder clears the flag, and only the holder's signal raises the
// semaphore: a release from a process that never took the lock, or took and
// gave it back already, would tell the kernel that another holder's work is
// over. Such a release changes nothing and answers 0.
extern "C" ZARNCORE_API int ZARNBootUnlock(void) {
  int result = BootSemHeld() ? ClearFlag() : 0;
  if (!ZARNBootSemSignal()) syslog(LOG_ERR, "Signal fail");
  return result;
}

extern "C" ZARNCORE_API int ZARNBootDeviceMount(const char *szDevice, const char *szDir) {
  if (szDevice == nullptr || szDir == nullptr) return -1;
  int dirFd = OpenMountPoint(szDir);
  if (dirFd < 0) return -1;
  int result = MountEither(szDevice, szDir, dirFd);
  close(dirFd);
  return result;
}
