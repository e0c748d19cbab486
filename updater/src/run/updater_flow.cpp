// The update flow. The caller follows it through the progress record: the
// stage letter reached and a number, which after a failure is the negated
// exit code. Once the boot partition (or, on a flash platform, the flash) has
// been written, a failure of a later stage puts its old images back from the
// backup before the run ends.

#define ZEM_LOG_MODULE "updater"

#include "updater_flow.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "updater.h"
#include "updater_boot_backup.h"
#include "updater_err_log.h"
#include "updater_exit_codes.h"
#include "updater_flash.h"
#include "updater_fork.h"
#include "updater_migration.h"
#include "updater_moves.h"
#include "updater_mtd.h"
#include "updater_reset_reason.h"
#include "updater_settings.h"
#include "updater_space.h"
#include "updater_stage.h"
#include "updater_state.h"
#include "updater_status.h"
#include "updater_util.h"
#include "updater_volume.h"
#include "ylibc_file.h"
#include "ylibc_probe.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"
#include "zem_log.h"

namespace {

const char kVersionFile[] = "/etc.defaults/VERSION";
const char kMakerTool[] = "updater_manutil";
const char kNoFlashMarker[] = "noflashupdate";
const char kCompleted[] = "Congratulations!! The update has been completed!!";
// The one build whose package services keep the upgrade as their reason.
const char kResetBuild[] = "7135";

UPDT_RUN_STATE &State() { return gUpdtState; }
const UPDT_SETTINGS &Settings() { return gUpdtSettings; }

int Fail(int code, char stage) {
  State().exitCode = code;
  State().stage = stage;
  return code;
}

// ---- Failure tail and ways out ----

void ResetReasonOnBuild() {
  char build[16] = {};
  if (YLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) < 0) {
    UPDT_LOG_WITH_ERROR("Failed to get build number ");
    return;
  }
  if (strcmp(build, kResetBuild) != 0) {
    ZEM_LOG(LOG_ERR, "No need to reset reason for v.%s ", build);
    return;
  }
  ZEM_LOG(LOG_ERR, "Start reset reason for v.%s ", build);
  UPDTResetUpgradeReason();
}

int FailureTail() {
  UPDTDropDatabaseDump();
  ResetReasonOnBuild();
  char message[128];
  snprintf(message, sizeof(message), "Failed to accomplish the update! (errno = %d)",
           State().exitCode);
  ZEM_LOG(LOG_ERR, "%s", message);
  UPDTLog(message);
  UPDTSetProgressSure(State().stage, -State().exitCode);
  return State().exitCode;
}

void ReturnToSavedDir() {
  UPDT_RUN_STATE &state = State();
  if (state.fdSavedDir < 0) return;
  if (fchdir(state.fdSavedDir) != 0) state.exitCode = UPDT_EXIT_NO_RETURN;
  close(state.fdSavedDir);
  state.fdSavedDir = -1;
}

// Way out 1: whatever the failing stage left stays, the backup included.
int LeaveStraight() {
  ReturnToSavedDir();
  return FailureTail();
}

// Way out 3, on success and after the rollback. The state goes first, the
// backup after it: a cut in between leaves a backup that no state vouches
// for, which the next run does not trust.
int LeaveCleanly() {
  if (State().exitCode == UPDT_EXIT_SUCCESS) {
    if (UPDTStateClear() != 0) ZEM_LOG(LOG_ERR, "fail to clear the update state");
    UPDTMSysFlashCommit();
    // Only now is the old System Migration copy of no use, and what staging
    // moved is meant to stay staged.
    UPDTSystemMigrationDone();
    UPDTMovesDone();
  }
  UPDTBootBackupRemove();
  ReturnToSavedDir();
  if (State().exitCode != UPDT_EXIT_SUCCESS) return FailureTail();
  UPDTSetProgressSure(State().stage, 0);
  return 0;
}

// The old boot images back where the flash phase wrote them. A failing step
// is logged and the next still runs; without the mount nothing can be
// restored (false). A backup whose restore failed stays: it is then the only
// copy of the old set.
bool RestoreBootImages() {
  // On a flash platform the images went into the flash partitions.
  if (UPDTMSysIsBootFlash()) {
    if (UPDTMSysFlashRollBack() != 0) ZEM_LOG(LOG_ERR, "fail to rollback flash (restore)");
    return true;
  }
  if (ZARNBootPart2Lock() != 0) {
    ZEM_LOG(LOG_ERR, "fail to rollback flash (mount)");
    return false;
  }
  if (ZARNBootRestorePatch(gUpdtState.bootImages, UPDT_BOOT_IMAGE_ROWS) != 0) {
    ZEM_LOG(LOG_ERR, "fail to rollback flash (restore)");
  }
  if (ZARNBootPart2Unlock() != 0) ZEM_LOG(LOG_ERR, "fail to rollback flash (unmount)");
  return true;
}

// Way out 2: the boot images get their old versions back and the staged
// payloads go; without the mount the backup stays for another try.
int LeaveByRollback() {
  const UPDT_RUN_STATE &state = State();
  if (state.isBootUntouched != 0 || Settings().isGroup) return LeaveCleanly();
  if (!RestoreBootImages()) return LeaveStraight();
  UPDTRemoveUpgradeFiles();
  return LeaveCleanly();
}

// ---- Recovery ----

// What a failed or cut run left is put right before anything else, whatever
// the package: the payloads it moved go back into their package, its old
// boot set back onto the partition and, with it, the old System Migration
// copy. 0, or the code to leave with.
int Recover() {
  UPDT_BACKUP_STATE state{};
  bool found = UPDTStateRead(&state) == 1;
  UPDTMovesUndo();
  switch (UPDTBootBackupRecover()) {
    case UPDT_RESTORE_UNUSABLE: return UPDT_EXIT_BACKUP_UNUSABLE;
    case UPDT_RESTORE_FAILED: return UPDT_EXIT_BOOT_PARTITION;
    case UPDT_RESTORE_DONE: break;
  }
  if (found && strcmp(state.szDevice, "/dev/zarnboot2") == 0 && !Settings().isGroup &&
      YLIBCIsKelvasport() == 0) {
    UPDTRecoverSystemMigration();
  }
  return 0;
}

// ---- Analysis ----

bool IsReadableFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && st.st_size > 0 &&
         (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR);
}

// A small update checks only that the package is built for this model.
bool IsSameModel() {
  UPDT_SYS_INFO system{};
  int err = 0;
  if (UPDTGetSysInfo("/", &system, &err) != 0) return false;
  char path[4096], in[4096];
  snprintf(path, sizeof(path), "%s/%s", Settings().szPackageDir, "VERSION");
  if (UPDTPackagePath("VERSION", 0, in, sizeof in) != 0 || !IsReadableFile(in)) {
    ZEM_LOG(LOG_ERR, "the file [%s] is not exist", path);
    return false;
  }
  char unique[129] = {};
  if (YLIBCFileGetKeyValue(in, "unique", unique, sizeof(unique), 0) < 1) {
    ZEM_LOG(LOG_ERR, "Fail to Read Patch Unique");
    return false;
  }
  if (strncmp(system.unique, unique, 128) != 0) {
    ZEM_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", system.unique, unique);
    return false;
  }
  return true;
}

int Analyse() {
  const UPDT_SETTINGS &s = Settings();
  if (s.isSmallUpdate) {
    if (IsSameModel()) return 0;
    ZEM_LOG(LOG_ERR, "fail to analyze smallupdate Unique");
    return UPDT_EXIT_WRONG_MODEL;
  }
  if (s.isGroup) return 0;
  int r = CheckPackageSize(s.isNetworkInstall, &gUpdtState.patch);
  if (r != 0) ZEM_LOG(LOG_ERR, "fail to analyze, error = %d, %s", r, strerror(errno));
  return r;
}

// ---- Stages ----

// A path that does not fit names another file: the package does not hold it.
// path names the file inside the folder the run entered, whatever stands at
// the folder's name now; with forChild, for a program the updater starts.
bool PackageHolds(const char *name, char *path, size_t size, int forChild = 0) {
  return UPDTPackagePath(name, forChild, path, size) == 0 && access(path, F_OK) == 0;
}

// Runs file as YLIBCExec runs a program (child set up with the same flags,
// waited for), but under the name argv0: the tool's file is taken in the
// folder the run entered, while the tool learns its package, as ever, from
// the name it was started by. Its exit code, or -1.
int RunNamed(const char *file, const char *argv0, const char *arg1, const char *arg2) {
  pid_t pid = YLIBCProcForkEx(updater_fork::kExecFlags);
  if (pid < 0) return -1;
  if (pid == 0) {
    char *argv[] = {const_cast<char *>(argv0), const_cast<char *>(arg1),
                    const_cast<char *>(arg2), nullptr};
    execv(file, argv);
    _exit(255);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The maker's own tool, when the package brings one; its result only logged.
void RunMakerTool() {
  char path[4096], shown[4096];
  if (!PackageHolds(kMakerTool, path, sizeof(path), 1)) return;
  snprintf(shown, sizeof shown, "%s/%s", Settings().szPackageDir, kMakerTool);
  ZEM_LOG(LOG_ERR, "%s exist, execute %s", kMakerTool, kMakerTool);
  if (RunNamed(path, shown, Settings().szPackageDir, Settings().szVolume) != 0) {
    ZEM_LOG(LOG_ERR, "Fail to execute %s", shown);
  }
}

// The way on after the boot partitions; a failure has set the code and the
// letter.
UPDT_FLOW_EXIT WriteBootPartitions() {
  char path[4096];
  if (PackageHolds(kNoFlashMarker, path, sizeof(path))) {
    ZEM_LOG(LOG_ERR, "==== Skip flash update ====");
    gUpdtState.isBootUntouched = 1;
    return UPDT_FLOW_GO_ON;
  }
  return UPDTFlashUpdate();
}

// Stage C: false with the code set when the flow must roll back.
bool StageOnVolume() {
  const UPDT_SETTINGS &s = Settings();
  UPDTSetProgress('C', 0);
  gUpdtState.stage = 'C';
  if (s.isGroup) return true;
  if ((s.isMigration || !s.isSmallUpdate) && YLIBCIsKelvasport() == 0 &&
      UPDTBackupSystemMigration() != 0 && YLIBCSupportDualHead() == 1) {
    ZEM_LOG(LOG_ERR, "Failed to backup image");
    Fail(UPDT_EXIT_MIGRATION_FAILED, 'C');
    return false;
  }
  if (!s.isSmallUpdate && UPDTStagePayloads() != 0) {
    Fail(UPDT_EXIT_STAGING_FAILED, 'C');
    return false;
  }
  return true;
}

int Finish() {
  UPDTSetProgress('C', 100);
  ZEM_LOG(LOG_ERR, "==== Finish updater post-action ====");
  UPDTDumpDatabase();
  State().stage = Settings().isFinalLetterS ? 'S' : 'R';
  UPDTSetProgress(State().stage, 0);
  ZEM_LOG(LOG_ERR, "%s", kCompleted);
  UPDTLog(kCompleted);
  State().exitCode = UPDT_EXIT_SUCCESS;
  return LeaveCleanly();
}

}  // namespace

extern "C" int UPDTUpdateFlow(void) {
  State().stage = 'A';
  // A watcher must not read the last run's result as this one's.
  UPDTSetProgressSure('A', 0);
  // Before anything is changed, the package folder's entry included (which
  // may move aside what stands at the volume's "upd@te"): refused like a
  // volume without room for the update. The later steps run inside the
  // package folder and take the volume by its name from "/".
  if (UPDTVolumeCheck() != 0 || UPDTVolumeNameFromRoot() != 0) {
    Fail(UPDT_EXIT_VOLUME_REFUSED, 'A');
    return FailureTail();
  }
  int r = UPDTEnterPackageDir();
  if (r == UPDT_EXIT_NO_SAVED_DIR) {
    Fail(r, 'A');
    return FailureTail();
  }
  int recovered = Recover();
  if (recovered != 0) {
    Fail(recovered, 'A');
    return LeaveStraight();
  }
  if (r != 0 || (r = Analyse()) != 0) {
    Fail(r, 'A');
    return LeaveStraight();
  }
  // The databases of an old build are dumped at the end; a dump that could
  // not run would lose them to the new system, so the update does not start.
  if (UPDTPrepareDatabaseDump() != 0) {
    Fail(UPDT_EXIT_STAGING_FAILED, 'A');
    return LeaveStraight();
  }
  RunMakerTool();
  switch (WriteBootPartitions()) {
    case UPDT_FLOW_GO_ON: break;
    case UPDT_FLOW_STRAIGHT_OUT: return LeaveStraight();
    case UPDT_FLOW_ROLLBACK: return LeaveByRollback();
    case UPDT_FLOW_FAILURE_TAIL: return FailureTail();
  }
  if (!StageOnVolume()) return LeaveByRollback();
  return Finish();
}
