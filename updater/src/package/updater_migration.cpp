// The System Migration copy of the package's plain files on the system
// partition, with the package's checksum lines for them.
//
// The copy on the partition is the one a later migration recovers from, so
// it is never removed before a better one exists: the new copy is built in
// a folder beside it, verified against its list and flushed, and only then
// do the names change, in one exchange: ".zarn/patch" always names a whole
// copy. The old copy is kept under its own name until the update has ended
// well, so that a failed or cut update can put it back.
//
// A swap record ("patch.swap", a copy of the new copy's list) is written
// before the exchange and stays until the old copy is put back or removed:
// after a cut, the list that ".zarn/patch" holds tells whether the exchange
// happened, and so which folder holds which copy.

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
#include "updater_fork.h"
#include "updater_path.h"
#include "ylibc_checksum.h"
#include "ylibc_own.h"
#include "ylibc_proc.h"
#include "ylibc_system.h"
#include "zem_log.h"

namespace {

constexpr int kMaxFiles = 32;
constexpr YLIBC_FORK_FLAGS kCopyFlags = updater_fork::kToolFlags;
const char kRootMount[] = "/tmpRoot";
const char kZarnDir[] = "/tmpRoot/.zarn";
const char kPackageList[] = "checksum.zarn";

using FileList = char[kMaxFiles][ZARN_PATCH_FILE_ROW];

// The copy in use, the one being built, the one it replaced, and the record
// of a swap.
struct Folders {
  const char *target = "/tmpRoot/.zarn/patch";
  const char *fresh = "/tmpRoot/.zarn/patch.new";
  const char *old = "/tmpRoot/.zarn/patch.old";
  const char *swapName = "patch.swap";
  const char *swap = "/tmpRoot/.zarn/patch.swap";
  const char *targetList = "/tmpRoot/.zarn/patch/checksum.zarn";
  const char *freshList = "/tmpRoot/.zarn/patch.new/checksum.zarn";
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

bool Flush(const char *path) { return UPDTSyncPath(path) == 0; }

bool FlushZarnDir() { return UPDTSyncDir(kZarnDir) == 0; }

bool Exchange(const char *a, const char *b) {
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
}

// Brings a swap that a cut interrupted to an end, before anything is
// removed: true when the record stands and the exchange had happened (the
// old copy then lies in "patch.old"); a swap that had not happened is
// undone, its unused new copy removed.
bool SettleSwap(const Folders &f) {
  // An older updater swapped by two renames: cut between them, it left no
  // copy in use, and the one it replaced is the whole one.
  if (access(f.target, F_OK) != 0 && access(f.old, F_OK) == 0) {
    if (rename(f.old, f.target) == 0) FlushZarnDir();
  }
  if (access(f.swap, F_OK) != 0) return false;
  if (UPDTSameFile(f.targetList, f.swap) != 1) {
    RemoveTree(f.fresh);
    UPDTRemoveFileDurably(kZarnDir, f.swapName);
    return false;
  }
  if (access(f.fresh, F_OK) == 0) {
    RemoveTree(f.old);
    if (rename(f.fresh, f.old) != 0 || !FlushZarnDir()) return false;
  }
  return access(f.old, F_OK) == 0;
}

// The copy a swap replaced goes back in place of the new one.
void PutOldBack(const Folders &f) {
  if (!SettleSwap(f)) return;
  if (!Exchange(f.old, f.target) || !FlushZarnDir()) {
    ZEM_LOG(LOG_ERR, "fail to put back %s [%m]", f.old);
    return;
  }
  UPDTRemoveFileDurably(kZarnDir, f.swapName);
  RemoveTree(f.old);
  ZEM_LOG(LOG_ERR, "put the System Migration copy of the old system back in %s", f.target);
}

// The swap is over for good: the old copy and its record go.
void DropOld(const Folders &f) {
  SettleSwap(f);
  if (UPDTRemoveFileDurably(kZarnDir, f.swapName) == 0) RemoveTree(f.old);
}

// The folder in which the new copy is built, emptied of anything an earlier
// run left there. A swap an earlier run left half done is settled first;
// the copy that an earlier, finished run replaced is of no use any more and
// would only take the room the new one needs.
bool MakeFresh(const Folders &f) {
  DropOld(f);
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

// Every file of the new copy, its list and its folder, on the partition.
bool FlushCopy(const FileList &files, int count, const char *dir) {
  for (int i = 0; i <= count; ++i) {
    char path[1024];
    const char *name = i < count ? files[i] : kPackageList;
    if (!updater_path::Join(path, dir, name) || !Flush(path)) return false;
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
  if (!updater_path::Join(list, dir, kPackageList) ||
      YLIBCExecl("/bin/cp", kCopyFlags, "-af", "--", recover, list, nullptr) != 0) {
    ZEM_LOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  return true;
}

// The new copy takes the target's name in one exchange, after its record;
// the copy it replaces then moves to "patch.old" until the update ends. The
// folder holding them is flushed after each step, so that after a cut the
// target names one whole copy or the other.
bool Swap(const Folders &f) {
  if (access(f.target, F_OK) != 0) return rename(f.fresh, f.target) == 0 && FlushZarnDir();
  if (UPDTReplaceFile(f.freshList, kZarnDir, f.swapName) != 0 || !Exchange(f.fresh, f.target) ||
      !FlushZarnDir()) {
    return false;
  }
  gSwapped = true;
  return rename(f.fresh, f.old) == 0 && FlushZarnDir();
}

bool MountRoot() {
  if (UPDTMountSystemPartition() != 0) {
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

namespace {

void OnSystemPartition(void (*work)(const Folders &)) {
  Folders f;
  if (!MountRoot()) return;
  work(f);
  UPDTUmount(kRootMount);
}

}  // namespace

extern "C" void UPDTRestoreSystemMigration(void) {
  if (!gSwapped) return;
  gSwapped = false;
  OnSystemPartition(PutOldBack);
}

extern "C" void UPDTRecoverSystemMigration(void) {
  gSwapped = false;
  OnSystemPartition(PutOldBack);
}

extern "C" void UPDTSystemMigrationDone(void) {
  if (!gSwapped) return;
  gSwapped = false;
  OnSystemPartition(DropOld);
}
