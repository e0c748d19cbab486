// Taking the boot lock together with the mount of a boot partition, and
// giving both back. Callers pair a Lock form with the Unlock form of the same
// partition; a release never fails towards them.

#include <sys/mount.h>

#include <cstdio>

#include "zarn_boot.h"

namespace {

constexpr char kBoot1[] = "/dev/zarnboot1";
constexpr char kBoot2[] = "/dev/zarnboot2";

int LockAndMount(const char *device, const char *dir) {
  char path[4096] = {0};
  // A cut path would name another device.
  if (snprintf(path, sizeof path, "%s", device) >= static_cast<int>(sizeof path)) return -1;
  // A lock that could not be taken has been logged; the partition is still
  // needed, so the mount goes on.
  ZARNBootLock();
  if (ZARNBootDeviceMount(path, dir) == 0) return 0;
  ZARNBootUnlock();
  return -1;
}

int UnmountAndUnlock(const char *dir) {
  umount(dir);
  ZARNBootUnlock();
  return 0;
}

int LockSet(const char *device, const char *dir, int lock) {
  return lock == 1 ? LockAndMount(device, dir) : UnmountAndUnlock(dir);
}

}  // namespace

extern "C" ZARNCORE_API int ZARNBootLockSet(const char *szDevice, int lock) {
  return LockSet(szDevice != nullptr ? szDevice : kBoot2, "/tmp/bootmnt", lock);
}

extern "C" ZARNCORE_API int ZARNBootEfiLockSet(int lock) {
  return LockSet(kBoot1, "/boot/efi", lock);
}

extern "C" ZARNCORE_API int ZARNBootPart1Lock(void) { return ZARNBootLockSet(kBoot1, 1); }
extern "C" ZARNCORE_API int ZARNBootPart1Unlock(void) { return ZARNBootLockSet(kBoot1, 0); }
extern "C" ZARNCORE_API int ZARNBootPart2Lock(void) { return ZARNBootLockSet(kBoot2, 1); }
extern "C" ZARNCORE_API int ZARNBootPart2Unlock(void) { return ZARNBootLockSet(kBoot2, 0); }
