// Taking the boot lock together with the mount of a boot partition, and
// giving both back. Callers pair a Lock form with the Unlock form of the same
// partition; a release never fails towards them.
//
// Releases also come from processes that mounted nothing (a second release
// after a failed lock form, the release of a partition never locked). Each
// process remembers the mounts its own lock forms made, and a release takes
// back only those: another process's partition stays mounted under its
// work. By process id, since a forked child inherits the memory but not the
// work.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "boot_sem.h"
#include "zarn_boot.h"

namespace {

constexpr char kBoot1[] = "/dev/zarnboot1";
constexpr char kBoot2[] = "/dev/zarnboot2";
constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kEfiMount[] = "/boot/efi";

// The process that mounted each mount point through a lock form, or 0.
pid_t gMountedBy[2] = {0, 0};

pid_t &MountedBy(const char *dir) { return gMountedBy[strcmp(dir, kEfiMount) == 0 ? 1 : 0]; }

int LockAndMount(const char *device, const char *dir) {
  char path[4096] = {0};
  // A cut path would name another device.
  if (snprintf(path, sizeof path, "%s", device) >= static_cast<int>(sizeof path)) return -1;
  // Two writers on one partition would corrupt it: without the lock the
  // caller fails as for any mount that failed, and can try again later.
  if (!BootLockForMount(path)) return -1;
  if (ZARNBootDeviceMount(path, dir) == 0) {
    MountedBy(dir) = getpid();
    return 0;
  }
  ZARNBootUnlock();
  return -1;
}

// A link put at the mount point since is not followed to another mount.
int UnmountAndUnlock(const char *dir) {
  if (MountedBy(dir) == getpid()) {
    umount2(dir, UMOUNT_NOFOLLOW);
    MountedBy(dir) = 0;
  }
  ZARNBootUnlock();
  return 0;
}

int LockSet(const char *device, const char *dir, int lock) {
  return lock == 1 ? LockAndMount(device, dir) : UnmountAndUnlock(dir);
}

}  // namespace

extern "C" ZARNCORE_API int ZARNBootLockSet(const char *szDevice, int lock) {
  return LockSet(szDevice != nullptr ? szDevice : kBoot2, kBootMount, lock);
}

extern "C" ZARNCORE_API int ZARNBootEfiLockSet(int lock) {
  return LockSet(kBoot1, kEfiMount, lock);
}

extern "C" ZARNCORE_API int ZARNBootPart1Lock(void) { return ZARNBootLockSet(kBoot1, 1); }
extern "C" ZARNCORE_API int ZARNBootPart1Unlock(void) { return ZARNBootLockSet(kBoot1, 0); }
extern "C" ZARNCORE_API int ZARNBootPart2Lock(void) { return ZARNBootLockSet(kBoot2, 1); }
extern "C" ZARNCORE_API int ZARNBootPart2Unlock(void) { return ZARNBootLockSet(kBoot2, 0); }
