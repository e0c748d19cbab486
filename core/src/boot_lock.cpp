// The boot lock: the semaphore plus the kernel's install flag, which tells
// the kernel that a boot partition is being changed while the lock is held.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "boot_sem.h"
#include "ylibc_log.h"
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

// ext2 first, then vfat; a busy device is in use by someone else, and a
// second file-system type would not free it.
int MountEither(const char *device, const char *dir) {
  if (mount(device, dir, "ext2", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  if (mount(device, dir, "vfat", MS_SILENT, nullptr) == 0) return 0;
  if (errno != EBUSY) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", device, dir, errno);
  }
  return -1;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNPlatformIsX86(void) { return 1; }

extern "C" ZARNCORE_API int ZARNBootLock(void) {
  if (!BootSemWait()) {
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  if (!ZARNPlatformIsX86()) return 1;
  int fd = OpenFlag();
  if (fd < 0) {
    ZARNBootSemSignal();
    return 0;
  }
  if (!WriteFlag(fd, '1')) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to inc refcnt on %s", kInstallFlag);
    ZARNBootSemSignal();
    close(fd);
    return 0;
  }
  close(fd);
  return 1;
}

extern "C" ZARNCORE_API int ZARNBootUnlock(void) {
  int result = 1;
  if (ZARNPlatformIsX86()) {
    int fd = OpenFlag();
    if (fd < 0) {
      result = 0;
    } else {
      if (!WriteFlag(fd, '0')) {
        YLIBC_LOG_PAREN(LOG_ERR, "failed to dec refcnt on %s", kInstallFlag);
        result = 0;
      }
      close(fd);
    }
  }
  if (!ZARNBootSemSignal()) syslog(LOG_ERR, "Signal fail");
  return result;
}

extern "C" ZARNCORE_API int ZARNBootDeviceMount(const char *szDevice, const char *szDir) {
  if (szDevice == nullptr || szDir == nullptr) return -1;
  if (YLIBCExec("/bin/mkdir", "-p", szDir, nullptr, nullptr) != 0) {
    YLIBC_LOG_PAREN(LOG_ERR, "failed to mkdir.");
    return -1;
  }
  return MountEither(szDevice, szDir);
}
