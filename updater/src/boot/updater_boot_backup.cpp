// The backup of a boot set. Its order is what makes a cut at any point safe:
// the backup files and their folder are flushed before the state file is
// written, the state file is written before the partition changes, and it is
// removed only once the partition holds a whole set again, before the backup
// folder goes.
//
// Putting a backup back changes nothing until it is known to succeed: the
// backup is checked whole first and the partition's room measured, so a
// whole set (old or new) is never broken up for a backup that cannot finish.

#define ZEM_LOG_MODULE "updater"

#include "updater_boot_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater.h"
#include "updater_dir_files.h"
#include "updater_durable.h"
#include "updater_io.h"
#include "updater_lost.h"
#include "updater_path.h"
#include "updater_settings.h"
#include "updater_state.h"
#include "updater_volume.h"
#include "ylibc_own.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"
#include "zem_log.h"

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kBootBackup[] = "zarnb@ckup";

using updater_io::Fd;
using updater_path::Join;
using updater_path::Leaf;

bool BackupDir(char (&out)[4096]) { return Join(out, gUpdtSettings.szVolume, kBootBackup); }

// A name a backup folder holds: a saved file's, or the temporary or second
// link of its cut replacement.
bool IsBackupName(const char *name) {
  std::string leaf = name;
  for (const char *suffix : {".tmp", ".keep"}) {
    size_t cut = leaf.size() - strlen(suffix);
    if (leaf[0] == '.' && leaf.size() > strlen(suffix) + 1 &&
        leaf.compare(cut, std::string::npos, suffix) == 0) {
      leaf = leaf.substr(1, cut - 1);
      break;
    }
  }
  return UPDTStateKnowsLeaf(leaf.c_str()) == 1;
}

// The names in the folder open at fd, or false when one of them is not a
// backup's file of root's own.
bool BackupNames(int fd, std::vector<std::string> *names) {
  if (!updater_io::FolderNames(fd, names)) return false;
  for (const std::string &name : *names) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        YLIBCOwnStatIsRoots(&st, S_IFREG) != 1 || !IsBackupName(name.c_str())) {
      return false;
    }
  }
  return true;
}

// Removes the backup folder, worked through its descriptor: only a folder
// of root's own that holds nothing but a backup's files of root's own is
// emptied. Anything else at the name (another user's folder or link, or a
// folder of root's that someone renamed there) is moved aside whole, never
// walked or emptied by root.
bool ClearBackupDir(const char *dir) {
  Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0 && errno == ENOENT) return true;
  struct stat st;
  std::vector<std::string> names;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || YLIBCOwnStatIsRoots(&st, S_IFDIR) != 1 ||
      !BackupNames(fd.fd, &names)) {
    return YLIBCOwnMoveAside(dir) == 0;
  }
  for (const std::string &name : names) {
    if (unlinkat(fd.fd, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  // The name may lead elsewhere by now: only an empty folder goes by it.
  return rmdir(dir) == 0 || errno == ENOENT || YLIBCOwnMoveAside(dir) == 0;
}

// A backup left by an earlier run without a state is not trusted: it may
// have been cut short, or hold what that run installed. The folder is made
// new, so nothing in it was put there by anyone else; its descriptor, or -1.
// The volume's folder is made where it is missing only off the system disk:
// on it the volume is not mounted, and a backup made at its path would fill
// that disk.
int FreshBackupDir(const char *dir) {
  return UPDTVolumeMake() == 0 && ClearBackupDir(dir) ? YLIBCOwnDirOpen(dir, 0700, 1) : -1;
}

// The backup folder, root's own, open; -1 when there is none.
int OpenBackupDir(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && YLIBCOwnStatIsRoots(&st, S_IFDIR) == 1) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A saved file in the backup folder open at dirFd.
int OpenCopy(int dirFd, const char *name) {
  return openat(dirFd, Leaf(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Copies one file into the backup folder open at dirFd and fills its row,
// with the sum of the copy as it lies in the backup.
bool BackupRow(int dirFd, const char *dir, const char *name, int required, UPDT_BACKUP_ROW *row) {
  char source[4096];
  struct stat st;
  snprintf(row->szName, sizeof row->szName, "%s", name);
  if (!Join(source, kBootMount, name)) return false;
  bool found = lstat(source, &st) == 0;
  if (!found && errno == ENOENT && !required) {
    row->isSaved = 0;  // the package brings a file the partition does not have
    return true;
  }
  row->isSaved = 1;
  row->hasSum = 1;
  if (found && S_ISREG(st.st_mode) && UPDTReplaceFileAt(source, dirFd, dir, Leaf(name)) == 0) {
    Fd copy(OpenCopy(dirFd, name));
    if (UPDTFileSumFd(copy.fd, &row->sum, &row->size) == 0) return true;
  }
  ZEM_LOG(LOG_ERR, "fail to backup images. cp -f %s %s", source, dir);
  return false;
}

// The backup folder and the state beside it, both.
bool BackupSurvivesPowerCut() {
  char dir[4096];
  return BackupDir(dir) && UPDTOutlivesPowerCut(gUpdtSettings.szVolume) == 1 &&
         (access(dir, F_OK) != 0 || UPDTOutlivesPowerCut(dir) == 1);
}

// Why a saved file cannot be put back, or nullptr when its copy is whole.
const char *Unusable(int dirFd, const UPDT_BACKUP_ROW &row) {
  if (!row.isSaved) return nullptr;
  Fd copy(OpenCopy(dirFd, row.szName));
  struct stat st;
  if (copy.fd < 0 && errno == ENOENT) return "missing";
  if (copy.fd < 0 || fstat(copy.fd, &st) != 0 || YLIBCOwnStatIsRoots(&st, S_IFREG) != 1) {
    return "not root's own file";
  }
  uint32_t sum = 0;
  int64_t size = -1;
  if (UPDTFileSumFd(copy.fd, &sum, &size) != 0) return "unreadable";
  if (size != row.size) return "size differs";
  if (row.hasSum && sum != row.sum) return "checksum differs";
  return nullptr;
}

// Every saved file whole in the folder of root's open at dirFd: else
// nothing may change.
bool BackupIsWhole(int dirFd, const UPDT_BACKUP_STATE &state) {
  const char *why = dirFd >= 0 ? nullptr : "no backup folder of root's";
  const char *name = kBootBackup;
  for (int i = 0; why == nullptr && i < state.count; ++i) {
    why = Unusable(dirFd, state.rows[i]);
    name = state.rows[i].szName;
  }
  if (why == nullptr) return true;
  ZEM_LOG(LOG_ERR,
          "the backup of an unfinished update is unusable: [%s] %s; the boot partition is left "
          "as it is, the backup and its state stay",
          name, why);
  return false;
}

// A row that already holds its saved bytes (or lacks what it did not have)
// needs nothing.
bool RowIsBack(int dirFd, const UPDT_BACKUP_ROW &row) {
  char target[4096];
  if (!Join(target, kBootMount, row.szName)) return false;
  if (!row.isSaved) return access(target, F_OK) != 0 && errno == ENOENT;
  Fd copy(OpenCopy(dirFd, row.szName));
  return UPDTSameFileFd(copy.fd, target) == 1;
}

// Whether the set can be put back file by file, each old file removed before
// its copy is written: the least room a restore can make do with. Measured
// before anything changes.
bool RoomToRestore(int dirFd, const UPDT_BACKUP_STATE &state) {
  char target[4096];
  int64_t room = UPDTRoomFree(kBootMount);
  if (room < 0) return false;
  for (int i = 0; i < state.count; ++i) {
    const UPDT_BACKUP_ROW &row = state.rows[i];
    if (RowIsBack(dirFd, row) || !Join(target, kBootMount, row.szName)) continue;
    room += UPDTRoomHeld(target);
    if (row.isSaved) room -= UPDTRoomNeeded(kBootMount, row.size);
    if (room < 0) {
      ZEM_LOG(LOG_ERR, "no room on the boot partition to restore [%s]", row.szName);
      return false;
    }
  }
  return true;
}

// Puts one recorded file back onto "/tmp/bootmnt" (or removes it when it
// was absent) from the backup folder open at dirFd, read back against the
// backup.
int RestoreRow(int dirFd, const char *dir, const UPDT_BACKUP_ROW &row) {
  char backup[4096], target[4096];
  const char *name = row.szName;
  ZEM_LOG(LOG_ERR, "Restoring [%s]", name);
  int result = -1;
  if (Join(backup, dir, Leaf(name)) && Join(target, kBootMount, name)) {
    if (RowIsBack(dirFd, row)) {
      ZEM_LOG(LOG_ERR, "[%s] already holds its backup", target);
      return 0;
    }
    if (row.isSaved) {
      // The backup and the state stand: with no room for a copy beside it,
      // the file may be replaced in place, or written over where the backup
      // would not outlast a power cut.
      Fd copy(OpenCopy(dirFd, name));
      bool survives =
          UPDTOutlivesPowerCut(gUpdtSettings.szVolume) == 1 && UPDTOutlivesPowerCutFd(dirFd) == 1;
      result = UPDTReplaceFileFromFd(copy.fd, backup, kBootMount, name, survives) == 0 &&
                       UPDTSameFileFd(copy.fd, target) == 1
                   ? 0
                   : -1;
      ZEM_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup, target, result);
    } else {
      result = UPDTRemoveFileDurably(kBootMount, name);
      ZEM_LOG(LOG_ERR, "Removing file [%s], result[%d]", target, result);
    }
  }
  if (result != 0) ZEM_LOG(LOG_ERR, "Restore [%s] fail, remove it from zarnboot", name);
  return result;
}

// Only the temporary and second-link names this program makes for the
// set's own files.
bool RemoveLeftovers(const UPDT_BACKUP_STATE &state) {
  bool ok = UPDTRemoveLeftovers(kBootMount, "checksum.zarn") == 0;
  for (int i = 0; i < state.count; ++i) {
    ok = UPDTRemoveLeftovers(kBootMount, state.rows[i].szName) == 0 && ok;
  }
  return ok;
}

// A power cut can leave an image without a name, which the boot check then
// keeps in "lost+found": a copy there, whole or cut short, of a saved file
// or of the package's takes room the restore needs. A whole one goes, one
// cut short leaves for the volume (the backup was checked before).
bool RemoveLostCopies(int dirFd, const UPDT_BACKUP_STATE &state) {
  std::vector<std::string> paths;
  char path[4096];
  char packageDir[64];  // the folder the run entered, whatever stands at its path now
  const char *package =
      UPDTPackageDirFor(gUpdtSettings.szPackageDir, packageDir, sizeof packageDir);
  for (int i = 0; i < state.count; ++i) {
    const char *leaf = Leaf(state.rows[i].szName);
    // The saved copies are read through the checked folder's descriptor.
    if (state.rows[i].isSaved &&
        snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirFd, leaf) > 0) {
      paths.emplace_back(path);
    }
    if (gUpdtState.isPackageDirResolved && Join(path, package, leaf)) {
      paths.emplace_back(path);
    }
  }
  return UPDTRemoveLostCopiesOf(kBootMount, paths, gUpdtSettings.szVolume) == 0;
}

}  // namespace

extern "C" int UPDTBootBackupTake(const char *szDevice, const char *const *pNames,
                                  const int *pRequired, int count) {
  UPDT_BACKUP_STATE state{};
  char dir[4096];
  if (count < 0 || count > UPDT_BACKUP_ROWS || !BackupDir(dir)) return -1;
  int found = UPDTStateRead(&state);
  if (found == 1) {
    ZEM_LOG(LOG_ERR, "the backup of an unfinished update stands; not backing up again");
    return -1;
  }
  snprintf(state.szDevice, sizeof state.szDevice, "%s", szDevice);
  // Every copy goes into the folder made here, through its descriptor. A
  // state that cannot be read may still vouch for a backup: none is made
  // over it.
  Fd backup(found == 0 ? FreshBackupDir(dir) : -1);
  if (backup.fd < 0) {
    ZEM_LOG(LOG_ERR, "fail to create %s.", kBootBackup);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (!BackupRow(backup.fd, dir, pNames[i], pRequired[i], &state.rows[state.count++])) return -1;
  }
  if (UPDTDirSync(backup.fd, dir) != 0 || UPDTSyncDir(gUpdtSettings.szVolume) != 0 ||
      UPDTStateWrite(&state) != 0) {
    ZEM_LOG(LOG_ERR, "fail to backup images. %s", dir);
    return -1;
  }
  return 0;
}

extern "C" UPDT_RESTORE_RESULT UPDTBootBackupRestoreSet(const UPDT_BACKUP_STATE *pState,
                                                        const char *szDevice) {
  char dir[4096];
  if (pState == nullptr || !BackupDir(dir)) return UPDT_RESTORE_FAILED;
  if (szDevice == nullptr || strcmp(pState->szDevice, szDevice) != 0) {
    ZEM_LOG(LOG_ERR, "the backup of an unfinished update is of %s, not of %s", pState->szDevice,
            szDevice != nullptr ? szDevice : "");
    return UPDT_RESTORE_UNUSABLE;
  }
  if (!RemoveLeftovers(*pState)) return UPDT_RESTORE_FAILED;
  // What is checked is what is put back: the folder and each saved file
  // are read through the descriptors opened for the check.
  Fd backup(OpenBackupDir(dir));
  if (!BackupIsWhole(backup.fd, *pState)) return UPDT_RESTORE_UNUSABLE;
  if (!RemoveLostCopies(backup.fd, *pState) || !RoomToRestore(backup.fd, *pState)) {
    return UPDT_RESTORE_FAILED;
  }
  int result = 0;
  for (int i = 0; i < pState->count; ++i) {
    if (RestoreRow(backup.fd, dir, pState->rows[i]) != 0) result = -1;
  }
  // The old set is whole again: the backup is no longer the only copy.
  if (result == 0 && UPDTStateClear() == 0) return UPDT_RESTORE_DONE;
  return UPDT_RESTORE_FAILED;
}

extern "C" UPDT_RESTORE_RESULT UPDTBootBackupRecover(void) {
  UPDT_BACKUP_STATE state;
  int found = UPDTStateRead(&state);
  if (found == 0) return UPDT_RESTORE_DONE;
  const char *device = found > 0 ? state.szDevice : "";
  const char *cause = "state unreadable";
  UPDT_RESTORE_RESULT result = UPDT_RESTORE_FAILED;
  if (found > 0) {
    ZEM_LOG(LOG_ERR, "found the backup of an unfinished update, restoring %s", device);
    cause = "mount";
    if (ZARNBootLockSet(device, 1) == 0) {
      result = UPDTBootBackupRestoreSet(&state, device);
      ZARNBootLockSet(device, 0);
      cause = "restore";
    }
  }
  if (result == UPDT_RESTORE_FAILED) {
    ZEM_LOG(LOG_ERR,
            "fail to recover %s from the backup of an unfinished update (%s); the backup and "
            "its state stay",
            device, cause);
  }
  return result;
}

extern "C" int UPDTBootReplaceFile(const char *szSource, const char *szDir, const char *szName) {
  // A backup that a power cut empties is lost with the removed file: the
  // old file's name then stays, and the copy is written over it.
  return BackupSurvivesPowerCut() ? UPDTReplaceFileTight(szSource, szDir, szName)
                                  : UPDTReplaceFileOver(szSource, szDir, szName);
}

extern "C" void UPDTBootBackupRemove(void) {
  UPDT_BACKUP_STATE state;
  char dir[4096];
  if (!BackupDir(dir)) return;
  if (UPDTStateRead(&state) != 0) {
    ZEM_LOG(LOG_ERR, "keep %s: the boot partition may not hold a whole set", dir);
    return;
  }
  if (!ClearBackupDir(dir)) ZEM_LOG(LOG_ERR, "fail to remove %s [%d]", dir, -1);
}
