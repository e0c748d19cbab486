// The updater's shared operations.
//
// Commands, mounts and single boot-partition files shared by the update flow
// and its stages. A path that does not fit its buffer is refused rather than
// cut: a cut path names another file, and a cut "rm -f" removes it.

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

#include "updater_dir_files.h"
#include "updater_exit_codes.h"
#include "updater_log.h"
#include "updater_settings.h"
#include "updater_status.h"
#include "ylibc_checksum.h"
#include "ylibc_fs_info.h"
#include "ylibc_own.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"
#include "zarn_disk.h"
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

// Mount points and devices go to the tools as their own words, after "--":
// no shell reads them, and a name that begins with "-" is no option.
extern "C" int UPDTUmount(const char *szMountPoint) {
  const char *how = gUpdtSettings.isNetworkInstall ? "-f" : "-R";
  int r = YLIBCExec("/bin/umount", how, "--", szMountPoint, nullptr);
  return r < 0 ? 255 : r;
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
  int ret = YLIBCExec("/bin/mkdir", "-p", "--", kRootMount, nullptr);
  if (ret != 0) {
    ZEM_LOG(LOG_ERR, "fail to make directory :%s", kRootMount);
    return ret;
  }
  if (RootHolds(szDevice)) {
    ZEM_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevice, kRootMount);
    return 0;
  }
  ret = YLIBCExec("/bin/mount", "--", szDevice, kRootMount, nullptr);
  if (ret != 0) {
    ZEM_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice, kRootMount);
  }
  return ret;
}

extern "C" int UPDTMountSystemPartition(void) {
  char device[32] = {};
  if (ZARNDiskSysDevicePathGet(device, sizeof(device)) != 0) return -1;
  return UPDTMountRootPartition(device);
}

namespace {

int RemoveMountedBootFile(const char *file) {
  char path[4096];
  if (!Format(path, sizeof path, "%s/%s", kBootMount, file)) return -1;
  if (access(path, F_OK) != 0) return 0;
  int r = YLIBCExec("/bin/rm", "-f", "--", path, nullptr);
  if (r <= 0) return r;
  ZEM_LOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", path, r);
  return r << 8;  // as a wait status, as callers have always seen it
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

namespace {

void CloseKeepingErrno(int fd) {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
}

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

// Where others can write the folder that holds "upd@te" (the volume may be
// "/tmp"), anyone can put a folder or a link of their own at that name: it
// counts only when it is root's own folder, and what else stands there is
// moved aside, never entered. The folder is entered through the descriptor
// that was checked, so nothing put at its name in between is entered instead.
int EnterRootsFolder(const char *dir) {
  if (YLIBCOwnClaim(dir, S_IFDIR) != 1) {
    errno = ENOENT;
    return -1;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  bool roots = fd >= 0 && fstat(fd, &st) == 0 && YLIBCOwnStatIsRoots(&st, S_IFDIR) == 1;
  int rc = roots ? fchdir(fd) : -1;
  if (!roots && fd >= 0) errno = EPERM;
  CloseKeepingErrno(fd);
  return rc;
}

// The folder that holds the last name of dir, and that name.
int OpenHolder(const char *dir, const char **name) {
  char holder[sizeof gUpdtSettings.szPackageDir] = {};
  const char *slash = strrchr(dir, '/');
  if (slash == nullptr || static_cast<size_t>(slash - dir) >= sizeof holder) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(holder, dir, slash - dir);
  *name = slash + 1;
  return open(slash == dir ? "/" : holder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Set once the first entry found the folder on a volume only root can write:
// the next entries take its absolute path as it stands too, wherever a link
// at its name led.
bool sTakenAsItStands = false;

// On a volume that only root can write, nobody else can have put anything at
// "upd@te": the folder there is the caller's package, whoever unpacked it
// (an upload is unpacked by the account that sent it), and is entered as it
// stands. Moving it aside there would only lose the caller's package. The
// name is taken inside the holder that was checked.
int EnterVolumesFolder(const char *dir) {
  const char *name = nullptr;
  int holder = OpenHolder(dir, &name);
  if (holder < 0) return -1;
  struct stat st;
  bool rootOnly = fstat(holder, &st) == 0 && YLIBCOwnStatIsRoots(&st, S_IFDIR) == 1;
  int rc = -1;
  if (rootOnly) {
    int fd = openat(holder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rc = fd >= 0 ? fchdir(fd) : -1;
    CloseKeepingErrno(fd);
    sTakenAsItStands = rc == 0;
  } else {
    rc = EnterRootsFolder(dir);
  }
  CloseKeepingErrno(holder);
  return rc;
}

bool StartedByBareName() { return strchr(gUpdtSettings.szUpdaterPath, '/') == nullptr; }

int EnterFolder(const char *dir) {
  if (StartedByBareName() && !sTakenAsItStands) return EnterVolumesFolder(dir);
  return chdir(dir[0] != '\0' ? dir : "/");
}

}  // namespace

// The folder is resolved once, on the first entry, before anything is
// changed: the flash phase enters it again, and a relative path taken a
// second time from inside the package would name another folder.
extern "C" int UPDTEnterPackageDir(void) {
  int fd = open(".", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZEM_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, strerror(errno));
    return UPDT_EXIT_NO_SAVED_DIR;
  }
  if (gUpdtState.fdSavedDir >= 0) close(gUpdtState.fdSavedDir);
  gUpdtState.fdSavedDir = fd;
  // Entered again, the folder is the one entered first: whoever may rename
  // beside it cannot put another folder, or a link, in its place.
  if (gUpdtState.fdPackageDir >= 0) {
    if (fchdir(gUpdtState.fdPackageDir) == 0) return 0;
    ZEM_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    return UPDT_EXIT_NO_PACKAGE_DIR;
  }
  char *dir = gUpdtSettings.szPackageDir;
  bool fits = gUpdtState.isPackageDirResolved || PackageDirFromPath(gUpdtSettings.szPackageDir);
  if (!fits) errno = ENAMETOOLONG;
  // "/x" leaves an empty folder text: the root.
  if (!fits || EnterFolder(dir) != 0 ||
      (gUpdtState.fdPackageDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    ZEM_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    return UPDT_EXIT_NO_PACKAGE_DIR;
  }
  if (gUpdtState.isPackageDirResolved) return 0;
  // Without its absolute path the package cannot be found again: refused
  // like a folder that cannot be entered.
  if (getcwd(dir, sizeof gUpdtSettings.szPackageDir) == nullptr) {
    ZEM_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    memset(dir, 0, sizeof gUpdtSettings.szPackageDir);
    return UPDT_EXIT_NO_PACKAGE_DIR;
  }
  gUpdtState.isPackageDirResolved = 1;
  return 0;
}

namespace {

bool IsThisRunsPackage(const char *dir) {
  return dir != nullptr && gUpdtState.fdPackageDir >= 0 && gUpdtState.isPackageDirResolved &&
         strcmp(dir, gUpdtSettings.szPackageDir) == 0;
}

bool IsWorkingDirectory(int fd) {
  struct stat here, entered;
  return stat(".", &here) == 0 && fstat(fd, &entered) == 0 && here.st_dev == entered.st_dev &&
         here.st_ino == entered.st_ino;
}

}  // namespace

extern "C" int UPDTPackageDirOpen(const char *szDir) {
  if (IsThisRunsPackage(szDir)) return fcntl(gUpdtState.fdPackageDir, F_DUPFD_CLOEXEC, 0);
  return UPDTDirOpen(szDir);  // EINVAL for a null name
}

extern "C" const char *UPDTPackageDirFor(const char *szDir, char *szOut, size_t cbOut) {
  if (!IsThisRunsPackage(szDir)) return szDir;
  if (IsWorkingDirectory(gUpdtState.fdPackageDir)) return ".";
  return Format(szOut, cbOut, "/proc/self/fd/%d", gUpdtState.fdPackageDir) ? szOut : szDir;
}

extern "C" int UPDTPackagePath(const char *szName, int forChild, char *szOut, size_t cbOut) {
  if (szName == nullptr || szOut == nullptr) return -1;
  const char *dir = gUpdtSettings.szPackageDir;
  bool fits = true;
  if (forChild && IsThisRunsPackage(dir)) {
    fits = Format(szOut, cbOut, "/proc/%d/fd/%d/%s", static_cast<int>(getpid()),
                  gUpdtState.fdPackageDir, szName);
  } else {
    char held[64];
    fits = Format(szOut, cbOut, "%s/%s", UPDTPackageDirFor(dir, held, sizeof held), szName);
  }
  return fits ? 0 : -1;
}
