// Commands, mounts and single boot-partition files shared by the update flow
// and its stages.
//
// Commands are shell texts built in fixed buffers. A text that does not fit
// is refused rather than cut: a cut path names another file, and a cut
// "rm -f" removes it.

#include "updater.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater_log.h"
#include "updater_settings.h"
#include "ylibc_checksum.h"
#include "ylibc_fs_info.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"

namespace {

constexpr char kRootMount[] = "/tmpRoot";
constexpr char kBootMount[] = "/tmp/bootmnt";

// Formats into buf; false when the text was cut.
[[gnu::format(printf, 3, 4)]] bool Format(char *buf, size_t cbBuf, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, cbBuf, format, args);
  va_end(args);
  return n >= 0 && static_cast<size_t>(n) < cbBuf;
}

// The exit code byte of a wait status; 255 for the -1 of a shell not started.
int ExitByte(int status) { return (status >> 8) & 0xff; }

}  // namespace

extern "C" int UPDTExecute(const char *szCommand) {
  if (szCommand == nullptr) return -1;
  int status = system(szCommand);
  int ret = status == -1 ? -1 : status / 256;
  if (ret == 0) return 0;
  ZEM_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCommand,
          ret);
  return -1;
}

extern "C" int UPDTUmount(const char *szMountPoint) {
  char cmd[1024];
  const char *format = gUpdtSettings.isNetworkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s";
  if (!Format(cmd, sizeof cmd, format, szMountPoint)) return 255;
  return ExitByte(system(cmd));
}

namespace {

// 1 when device is what stands mounted at the root mount point.
bool RootHolds(const char *device) {
  FS_INFO *info = nullptr;
  // A failed look-up counts as not mounted: the mount below then says
  // whether the device can be mounted there.
  bool same = FSInfoGet(kRootMount, &info) == 1 && info != nullptr &&
              strcmp(info->szDevice, device) == 0;
  if (info != nullptr) FSInfoFree(info);
  return same;
}

}  // namespace

extern "C" int UPDTMountRootPartition(const char *szDevice) {
  char cmd[1024];
  if (!Format(cmd, sizeof cmd, "/bin/mkdir -p %s > /dev/null 2>&1", kRootMount)) return -1;
  int ret = ExitByte(system(cmd));
  if (ret != 0) {
    ZEM_LOG(LOG_ERR, "fail to make directory :%s", kRootMount);
    return ret;
  }
  if (RootHolds(szDevice)) {
    ZEM_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevice, kRootMount);
    return 0;
  }
  if (!Format(cmd, sizeof cmd, "/bin/mount %s %s", szDevice, kRootMount)) return -1;
  ret = ExitByte(system(cmd));
  if (ret != 0) {
    ZEM_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice, kRootMount);
  }
  return ret;
}

extern "C" void UPDTRemoveUpgradeFiles(void) {
  struct Staged {
    const char *format;
    bool isFolder;
  } const staged[] = {
      {"%s/ZarnUpgrade.tar", false},
      {"%s/ZarnUpgrade.tar.gz", false},
      {"%s/ZarnUpgradePackages", true},
      {"%s/ZarnUpgradeIndexdb.txz", false},
      {"%s/ZarnUpgradeZarnhdpackImg.txz", false},
  };
  for (const Staged &s : staged) {
    char path[4096];
    if (!Format(path, sizeof path, s.format, gUpdtSettings.szVolume)) continue;
    if (access(path, F_OK) != 0) continue;
    if (!s.isFolder) {
      if (unlink(path) != 0) ZEM_LOG(LOG_ERR, "unlink %s fail [%m]", path);
    } else if (YLIBCExec("/bin/rm", "-rf", path, nullptr, nullptr) != 0) {
      ZEM_LOG(LOG_ERR, "remove %s fail [%m]", path);
    }
  }
}

namespace {

int RemoveMountedBootFile(const char *file) {
  char path[4096];
  char cmd[4096];
  if (!Format(path, sizeof path, "%s/%s", kBootMount, file)) return -1;
  if (access(path, F_OK) != 0) return 0;
  if (!Format(cmd, sizeof cmd, "/bin/rm -f %s", path)) return -1;
  int status = system(cmd);
  if (ExitByte(status) == 0) return 0;
  ZEM_LOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", path, ExitByte(status));
  return status;
}

}  // namespace

extern "C" int UPDTRemoveBootFile(const char *szFile) {
  int result = -1;
  if (ZARNBootPart2Lock() != 0) {
    ZEM_LOG(LOG_ERR, "Failed to mount boot partition");
  } else {
    result = RemoveMountedBootFile(szFile);
  }
  // Also after a failed lock: the boot lock refuses to rise above one.
  ZARNBootPart2Unlock();
  return result;
}

extern "C" int ZARNBootVerifyPatch(const char *szFolder) {
  if (ZARNChecksumVerifyDir(szFolder) == 0) return 0;
  UPDT_LOG_FN(LOG_ERR, "fail to copy checksum file.");
  return -1;
}
