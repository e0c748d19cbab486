// The System Migration copy of the package's plain files on the system
// partition, with the package's checksum lines for them.
//
// The copy on the partition is the one a later migration recovers from, so
// it is never removed before a better one exists: the new copy is built in
// a folder beside it, verified against its list and flushed, and only then
// do the names change. A copy that fails leaves the old one as it was. The
// old copy is kept under its own name until the next run, so that a failed
// update can put it back.

#include "updater_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "updater.h"
#include "updater_checksum.h"
#include "updater_durable.h"
#include "ylibc_checksum.h"
#include "ylibc_own.h"
#include "ylibc_proc.h"
#include "ylibc_system.h"
#include "zarn_disk.h"
#include "zem_log.h"

namespace {

constexpr int kMaxFiles = 32;
constexpr YLIBC_FORK_FLAGS kCopyFlags = 0xAB;
const char kRootMount[] = "/tmpRoot";
const char kZarnDir[] = "/tmpRoot/.zarn";
const char kPackageList[] = "checksum.zarn";

using FileList = char[kMaxFiles][ZARN_PATCH_FILE_ROW];

// The copy in use, the one being built, and the one it replaced.
struct Folders {
  const char *target = "/tmpRoot/.zarn/patch";
  const char *fresh = "/tmpRoot/.zarn/patch.new";
  const char *old = "/tmpRoot/.zarn/patch.old";
};

// Set once this run has put a new copy in place of an old one.
bool gSwapped = false;

// False only when the partition cannot be measured. A shortage is only
// reported: the copies themselves fail when the space runs out.
bool CheckSpace(const FileList &files, int count) {
  struct statfs fs;
  if (statfs(kRootMount, &fs) != 0) {
    ZEM_LOG(LOG_ERR, "failed to statfs %s", kRootMount);
    ZEM_LOG(LOG_ERR, "not enough space for backup zarn image.");
    return false;
  }
  int64_t freeBytes = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(files[i], &st) != 0) {
      ZEM_LOG(LOG_ERR, "can't stat file %s", files[i]);
      return true;
    }
    freeBytes -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (freeBytes < 0) ZEM_LOG(LOG_ERR, "not enough space.");
  return true;
}

// Names go to the tools after "--", as arguments of their own: never
// through a shell, never taken for options.
int RemoveTree(const char *dir) {
  return YLIBCExecl("/bin/rm", kCopyFlags, "-rf", "--", dir, nullptr);
}

// The folder in which the new copy is built, emptied of anything an earlier
// run left there. The copy that an earlier run replaced is of no use any
// more and would only take the room the new one needs.
bool MakeFresh(const Folders &f) {
  RemoveTree(f.old);
  int status = RemoveTree(f.fresh);
  if (status != 0) {
    ZEM_LOG(LOG_ERR, "fail to clear zarn boot folder (%s). WEXITSTATUS()=%d", f.fresh, status);
  }
  status = YLIBCExecl("/bin/mkdir", kCopyFlags, "-p", "--", f.fresh, nullptr);
  if (status != 0) {
    ZEM_LOG(LOG_ERR, "fail to create zarn boot folder (%s). WEXITSTATUS()=%d", f.fresh, status);
    ZEM_LOG(LOG_ERR, "fail to make zarn boot folder (%s).", f.fresh);
    return false;
  }
  return true;
}

// Appends the package list's line for the file, picked by its exact name:
// a line found by a loose search could name another file, and the new copy
// would then not verify.
bool CollectChecksum(const char *name, int fdOut) {
  char line[512];
  int found = UPDTChecksumLineGet(kPackageList, name, line, sizeof line - 1);
  if (found == 1) {
    size_t n = strlen(line);
    line[n++] = '\n';
    if (YLIBCProcWrite(fdOut, line, n) == static_cast<ssize_t>(n)) return true;
  }
  // 1 is what a search that finds no line has always answered.
  ZEM_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", name, found == 0 ? 1 : -1);
  return false;
}

bool Flush(const char *path) { return UPDTSyncPath(path) == 0; }

// Every file of the new copy, its list and its folder, on the partition.
bool FlushCopy(const FileList &files, int count, const char *dir) {
  for (int i = 0; i <= count; ++i) {
    char path[1024];
    const char *name = i < count ? files[i] : kPackageList;
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path) ||
        !Flush(path)) {
      return false;
    }
  }
  return Flush(dir);
}

bool CopyFiles(const FileList &files, int count, const char *dir, const char *recover) {
  int fd = -1;
  // Made afresh as root's own in the world-writable folder (what stands at
  // the name moved aside), only for files to list: an
  // empty list leaves nothing to copy and so fails at the end.
  if (count > 0) {
    fd = YLIBCOwnFileCreate(recover, O_WRONLY, 0644);
    if (fd < 0) ZEM_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", files[0], -1);
  }
  bool ok = count == 0 || fd >= 0;
  for (int i = 0; ok && i < count; ++i) {
    if (YLIBCExecl("/bin/cp", kCopyFlags, "-f", "--", files[i], dir, nullptr) != 0) {
      ZEM_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", files[i], dir);
      ok = false;
    } else {
      ok = CollectChecksum(files[i], fd);
    }
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) return false;
  char list[1024];
  if (snprintf(list, sizeof(list), "%s/%s", dir, kPackageList) >=
          static_cast<int>(sizeof(list)) ||
      YLIBCExecl("/bin/cp", kCopyFlags, "-af", "--", recover, list, nullptr) != 0) {
    ZEM_LOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  return true;
}

// The new copy takes the target's name; the copy it replaces keeps its own
// until the next run. The folder holding both is flushed, so that after a
// cut the partition names one whole copy or the other.
bool Swap(const Folders &f) {
  bool hadOld = access(f.target, F_OK) == 0;
  if (hadOld && rename(f.target, f.old) != 0) return false;
  if (rename(f.fresh, f.target) != 0) {
    if (hadOld) rename(f.old, f.target);
    return false;
  }
  gSwapped = hadOld;
  Flush(kZarnDir);
  return true;
}

bool MountRoot() {
  char device[32] = {};
  if (ZARNDiskSysDevicePathGet(device, sizeof(device)) != 0 ||
      UPDTMountRootPartition(device) != 0) {
    ZEM_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    return false;
  }
  return true;
}

bool BuildAndSwap(const Folders &f, const FileList &files, int count) {
  char recover[1024];
  snprintf(recover, sizeof(recover), "/tmp/%s.recover", kPackageList);
  // Nothing of an earlier run, nor anyone else's, may pass for this list.
  YLIBCOwnMoveAside(recover);
  if (!CopyFiles(files, count, f.fresh, recover)) return false;
  int verified = ZARNChecksumVerifyDir(f.fresh);
  if (verified != 0) {
    ZEM_LOG(LOG_ERR, "new copy in %s does not verify [0x%04X]", f.fresh, verified);
    return false;
  }
  if (!FlushCopy(files, count, f.fresh) || !Swap(f)) {
    ZEM_LOG(LOG_ERR, "fail to put new copy %s in place of %s [%m]", f.fresh, f.target);
    return false;
  }
  return true;
}

bool Backup(const Folders &f) {
  FileList files = {};
  int count = 0;
  if (ZARNSystemPatchFileGet(".", files, sizeof(files), &count) < 0) {
    ZEM_LOG(LOG_ERR, "fail to get system patch file names");
    return false;
  }
  if (!MountRoot() || !CheckSpace(files, count) || !MakeFresh(f)) return false;
  if (!BuildAndSwap(f, files, count)) {
    RemoveTree(f.fresh);
    ZEM_LOG(LOG_ERR, "fail to back up image to %s", f.target);
    return false;
  }
  ZEM_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", f.target);
  return true;
}

}  // namespace

extern "C" int UPDTBackupSystemMigration(void) {
  gSwapped = false;
  Folders f;
  bool ok = Backup(f);
  UPDTUmount(kRootMount);
  return ok ? 0 : -1;
}

extern "C" void UPDTRestoreSystemMigration(void) {
  if (!gSwapped) return;
  gSwapped = false;
  Folders f;
  if (!MountRoot()) return;
  if (rename(f.target, f.fresh) != 0 || rename(f.old, f.target) != 0) {
    ZEM_LOG(LOG_ERR, "fail to put back %s [%m]", f.old);
  } else {
    Flush(kZarnDir);
    RemoveTree(f.fresh);
  }
  UPDTUmount(kRootMount);
}
