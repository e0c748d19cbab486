// The backup of a boot set. Its order is what makes a cut at any point safe:
// the backup files and their folder are flushed before the state file is
// written, the state file is written before the partition changes, and it is
// removed only once the partition holds a whole set again, before the backup
// folder goes.

#include "updater_boot_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "updater_durable.h"
#include "updater_settings.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"
#include "zem_log.h"

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kBootBackup[] = "zarnb@ckup";

bool Path(char (&out)[4096], const char *a, const char *b) {
  int n = snprintf(out, sizeof out, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

bool BackupDir(char (&out)[4096]) { return Path(out, gUpdtSettings.szVolume, kBootBackup); }

const char *Leaf(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// A backup left by an earlier run without a state is not trusted: it may
// have been cut short, or hold what that run installed.
bool FreshBackupDir(const char *dir) {
  if (YLIBCExec("/bin/rm", "-rf", "--", dir, nullptr) != 0 ||
      (mkdir(dir, 0755) != 0 && errno != EEXIST)) {
    ZEM_LOG(LOG_ERR, "fail to create %s.", kBootBackup);
    return false;
  }
  return true;
}

// Copies one file into the backup and fills its row.
bool BackupRow(const char *dir, const char *name, int required, UPDT_BACKUP_ROW *row) {
  char source[4096];
  struct stat st;
  snprintf(row->szName, sizeof row->szName, "%s", name);
  if (!Path(source, kBootMount, name)) return false;
  bool found = lstat(source, &st) == 0;
  if (!found && errno == ENOENT && !required) {
    row->isSaved = 0;  // the package brings a file the partition does not have
    return true;
  }
  row->isSaved = 1;
  row->size = found ? st.st_size : 0;
  if (found && S_ISREG(st.st_mode) && UPDTReplaceFile(source, dir, Leaf(name)) == 0) return true;
  ZEM_LOG(LOG_ERR, "fail to backup images. cp -f -- %s %s", source, dir);
  return false;
}

int RestoreAll(const UPDT_BACKUP_STATE &state) {
  int result = 0;
  for (int i = 0; i < state.count; ++i) {
    if (UPDTBootBackupRestoreRow(&state.rows[i]) != 0) result = -1;
  }
  return result;
}

}  // namespace

extern "C" int UPDTBootBackupTake(const char *szDevice, const char *const *pNames,
                                  const int *pRequired, int count) {
  UPDT_BACKUP_STATE state{};
  char dir[4096];
  if (count < 0 || count > UPDT_BACKUP_ROWS || !BackupDir(dir)) return -1;
  if (UPDTStateRead(&state) != 0) {
    ZEM_LOG(LOG_ERR, "the backup of an unfinished update stands; not backing up again");
    return -1;
  }
  snprintf(state.szDevice, sizeof state.szDevice, "%s", szDevice);
  if (!FreshBackupDir(dir)) return -1;
  for (int i = 0; i < count; ++i) {
    if (!BackupRow(dir, pNames[i], pRequired[i], &state.rows[state.count++])) return -1;
  }
  if (UPDTSyncDir(dir) != 0 || UPDTSyncDir(gUpdtSettings.szVolume) != 0 ||
      UPDTStateWrite(&state) != 0) {
    ZEM_LOG(LOG_ERR, "fail to backup images. %s", dir);
    return -1;
  }
  return 0;
}

extern "C" int UPDTBootBackupRestoreRow(const UPDT_BACKUP_ROW *pRow) {
  char dir[4096], backup[4096], target[4096];
  const char *name = pRow->szName;
  ZEM_LOG(LOG_ERR, "Restoring [%s]", name);
  int result = -1;
  if (BackupDir(dir) && Path(backup, dir, Leaf(name)) && Path(target, kBootMount, name)) {
    if (pRow->isSaved) {
      // A copy of another length is not the file that was saved.
      struct stat st;
      result = stat(backup, &st) == 0 && st.st_size == pRow->size &&
                       UPDTReplaceFile(backup, kBootMount, name) == 0 &&
                       UPDTSameFile(backup, target) == 1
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

extern "C" int UPDTBootBackupRecover(void) {
  UPDT_BACKUP_STATE state;
  int found = UPDTStateRead(&state);
  if (found == 0) return 0;
  if (found < 0) return -1;
  ZEM_LOG(LOG_ERR, "found the backup of an unfinished update, restoring %s", state.szDevice);
  if (ZARNBootLockSet(state.szDevice, 1) != 0) {
    ZEM_LOG(LOG_ERR, "fail to rollback flash (mount)");
    return -1;
  }
  int result = RestoreAll(state);
  ZARNBootLockSet(state.szDevice, 0);
  if (result == 0) result = UPDTStateClear();
  if (result != 0) ZEM_LOG(LOG_ERR, "fail to rollback flash (restore)");
  return result;
}

extern "C" void UPDTBootBackupRemove(void) {
  UPDT_BACKUP_STATE state;
  char dir[4096];
  if (!BackupDir(dir)) return;
  if (UPDTStateRead(&state) != 0) {
    ZEM_LOG(LOG_ERR, "keep %s: the boot partition may not hold a whole set", dir);
    return;
  }
  int r = YLIBCExec("/bin/rm", "-rf", "--", dir, nullptr);
  if (r != 0) ZEM_LOG(LOG_ERR, "fail to remove %s [%d]", dir, r);
}
