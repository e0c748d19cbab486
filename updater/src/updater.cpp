// The updater's shared operations.
//
// Commands, mounts and single boot-partition files shared by the update flow
// and its stages. Commands are shell texts built in fixed buffers. A text
// that does not fit is refused rather than cut: a cut path names another
// file, and a cut "rm -f" removes it.

#include "updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater_log.h"
#include "updater_settings.h"
#include "updater_status.h"
#include "updater_util.h"
#include "ylibc_checksum.h"
#include "ylibc_fs_info.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"
#include "zem_log.h"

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

// The boot-image table. Row 3 is "vender" in the package and "vendor" on the
// partition and in the backup.
extern "C" const UPDT_BOOT_IMAGE gUpdtBootImageTemplate[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.zarn", "grub_cksum.zarn", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.zarn", "checksum.zarn", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr char kBootBackup[] = "zarnb@ckup";
constexpr char kChecksumList[] = "checksum.zarn";

// A command built in its 4096-byte buffer and run through the shell: the raw
// status, or -1 for a text that would not fit.
[[gnu::format(printf, 1, 2)]] int RunFormatted(const char *format, ...) {
  char cmd[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(cmd, sizeof cmd, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return -1;
  return system(cmd);
}

// Bytes the file occupies on disk.
int64_t Occupied(const struct stat &st) { return static_cast<int64_t>(st.st_blocks) * 512; }

// Sizes a row the package lacks from what the partition holds.
int SizeFromPartition(UPDT_BOOT_IMAGE &row) {
  char path[4096];
  struct stat st;
  if (!Format(path, sizeof path, "%s/%s", kBootMount, row.packageName)) return -1;
  if (stat(path, &st) == 0) {
    row.size = Occupied(st);
  } else if (errno == ENOENT) {
    row.size = 0;
  } else {
    ZEM_LOG(LOG_ERR, "Failed to stat file %s", path);
    return -1;
  }
  return 0;
}

int InitRow(UPDT_BOOT_IMAGE &row) {
  if (access(row.packageName, F_OK) != 0) {
    row.in_package = 0;
    if (row.required == 1) {
      ZEM_LOG(LOG_ERR, "Lake of %s for upgrade", row.packageName);
      return -1;
    }
    return SizeFromPartition(row);
  }
  struct stat st;
  if (stat(row.packageName, &st) != 0) {
    syslog(LOG_ERR, "%s(%d): failed to stat file %s", "ZARNBootInitPatch", __LINE__,
           row.packageName);
    return -1;
  }
  row.in_package = 1;
  row.size = Occupied(st);
  return 0;
}

}  // namespace

extern "C" int ZARNBootInitPatch(UPDT_BOOT_IMAGE *pTable, int count) {
  for (int i = 0; i < count; ++i) {
    if (InitRow(pTable[i]) != 0) return -1;
  }
  return 0;
}

extern "C" int ZARNBootBackupPatch(UPDT_BOOT_IMAGE *pTable, int count) {
  const char *volume = gUpdtSettings.szVolume;
  if (RunFormatted("/bin/mkdir -p %s/%s", volume, kBootBackup) != 0) {
    ZEM_LOG(LOG_ERR, "fail to create %s.", kBootBackup);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const UPDT_BOOT_IMAGE &row = pTable[i];
    if (row.in_package != 1) continue;
    char cmd[4096];
    bool fits = Format(cmd, sizeof cmd, "cp -f %s/%s %s/%s", kBootMount, row.bootName, volume,
                       kBootBackup);
    // The partition need not hold every file the package brings, so only a
    // required file must be backed up.
    if ((!fits || system(cmd) != 0) && row.required) {
      ZEM_LOG(LOG_ERR, "fail to backup images. %s", cmd);
      return -1;
    }
  }
  return 0;
}

namespace {

// Files of the package that do not belong on the boot partition.
bool RemovedFromBoot(const UPDT_BOOT_IMAGE &row) {
  const char *name = row.packageName;
  return (strcmp(name, "hda1.tgz") == 0 && gUpdtSettings.isEmmcBoot == 0) ||
         strcmp(name, "updater") == 0 || strcmp(name, "VERSION") == 0;
}

// Appends the package list's lines of the row to the rebuilt list.
int CollectChecksum(const UPDT_BOOT_IMAGE &row) {
  char cmd[4096];
  if (!Format(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.tmp", row.bootName, kChecksumList,
              kChecksumList) ||
      system(cmd) != 0) {
    ZEM_LOG(LOG_ERR, "Fail to get checksum. [%s]", cmd);
    return -1;
  }
  ZEM_LOG(LOG_ERR, "checksum generated by [%s]", cmd);
  return 0;
}

int InstallRow(const UPDT_BOOT_IMAGE &row, int isSmallUpdate) {
  bool remove = RemovedFromBoot(row);
  if (!remove && !isSmallUpdate && CollectChecksum(row) != 0) return -1;
  int status;
  if (remove) {
    ZEM_LOG(LOG_ERR, "file [%s/%s] is being removed", kBootMount, row.packageName);
    status = RunFormatted("/bin/rm -f %s/%s", kBootMount, row.packageName);
  } else {
    ZEM_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.packageName, kBootMount);
    status = RunFormatted("/bin/cp -f %s %s", row.packageName, kBootMount);
  }
  if (status != 0) {
    ZEM_LOG(LOG_ERR, "fail to install patch.");
    return -1;
  }
  ZEM_LOG(LOG_ERR, "file [%s/%s] process done.", kBootMount, row.packageName);
  return 0;
}

// Both version records must be readable before anything is written.
int CheckVersionRecords() {
  UPDT_SYS_INFO sys;
  UPDT_PATCH_INFO patch;
  int err = 0;
  if (UPDTGetSysInfo("/", &sys, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get sys (/) info");
    return err;
  }
  if (UPDTGetPatchInfo(gUpdtSettings.szPackageDir, &patch, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get patch (%s) info", gUpdtSettings.szPackageDir);
    return err;
  }
  return 0;
}

}  // namespace

extern "C" int ZARNBootInstallPatch(UPDT_BOOT_IMAGE *pTable, int count, int isSmallUpdate) {
  int err = CheckVersionRecords();
  if (err != 0) return err;
  RunFormatted("/bin/rm -f /tmp/%s.tmp", kChecksumList);
  for (int i = 0; i < count; ++i) {
    const UPDT_BOOT_IMAGE &row = pTable[i];
    if (row.in_package != 1 || strcmp(row.bootName, kChecksumList) == 0) continue;
    if (InstallRow(row, isSmallUpdate) != 0) return -1;
  }
  char cmd[4096];
  if (!isSmallUpdate) {
    Format(cmd, sizeof cmd, "/bin/cp -f /tmp/%s.tmp %s", kChecksumList,
           "/tmp/bootmnt/checksum.zarn");
    int ret = UPDTExecute(cmd);
    if (ret < 0) {
      ZEM_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", cmd, ret);
      return -1;
    }
    ZEM_LOG(LOG_ERR, "checksum file updated by [%s]", cmd);
  }
  Format(cmd, sizeof cmd, "/bin/sync");
  int ret = system(cmd);
  if (ret != 0) {
    ZEM_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d", cmd, ret);
    return -1;
  }
  return 0;
}

namespace {

int RestoreRow(const UPDT_BOOT_IMAGE &row) {
  char backup[4096];
  char target[4096];
  if (!Format(backup, sizeof backup, "%s/%s/%s", gUpdtSettings.szVolume, kBootBackup,
              row.bootName) ||
      !Format(target, sizeof target, "%s/%s", kBootMount, row.bootName)) {
    return -1;
  }
  int result;
  if (access(backup, F_OK) == 0) {
    result = RunFormatted("/bin/cp -f \"%s\" \"%s\"", backup, target);
    ZEM_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup, target, result);
  } else {
    // The package brought a file the partition did not have.
    result = unlink(target);
    ZEM_LOG(LOG_ERR, "Removing file [%s], result[%d]", target, result);
  }
  return result;
}

}  // namespace

extern "C" int ZARNBootRestorePatch(UPDT_BOOT_IMAGE *pTable, int count) {
  int final = 0;
  for (int i = 0; i < count; ++i) {
    const UPDT_BOOT_IMAGE &row = pTable[i];
    if (row.in_package != 1) {
      ZEM_LOG(LOG_ERR, "Skip restoring [%s]", row.bootName);
      continue;
    }
    ZEM_LOG(LOG_ERR, "Restoring [%s]", row.bootName);
    if (RestoreRow(row) != 0) {
      ZEM_LOG(LOG_ERR, "Restore [%s] fail, remove it from zarnboot", row.bootName);
      final = -1;
    }
  }
  return final;
}

namespace {

// The package directory named by the updater's path: its folder, or the
// volume's "upd@te" when the path has no folder. False for a path too long
// for the buffer: a cut path would name another folder.
bool PackageDirFromPath(char (&dir)[sizeof gUpdtSettings.szPackageDir]) {
  memset(dir, 0, sizeof dir);
  if (!Format(dir, sizeof dir, "%s", gUpdtSettings.szUpdaterPath)) return false;
  char *slash = strrchr(dir, '/');
  if (slash != nullptr) {
    *slash = '\0';
    return true;
  }
  return Format(dir, sizeof dir, "%s/upd@te", gUpdtSettings.szVolume);
}

}  // namespace

extern "C" int UPDTEnterPackageDir(void) {
  int fd = open(".", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZEM_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, strerror(errno));
    return 1;
  }
  if (gUpdtState.fdSavedDir >= 0) close(gUpdtState.fdSavedDir);
  gUpdtState.fdSavedDir = fd;
  char *dir = gUpdtSettings.szPackageDir;
  bool fits = PackageDirFromPath(gUpdtSettings.szPackageDir);
  if (!fits) errno = ENAMETOOLONG;
  // "/x" leaves an empty folder text: the root.
  if (!fits || chdir(dir[0] != '\0' ? dir : "/") != 0) {
    ZEM_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    return 3;
  }
  if (getcwd(dir, sizeof gUpdtSettings.szPackageDir) == nullptr) dir[0] = '\0';
  return 0;
}
