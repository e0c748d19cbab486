// The flash phase: backup, install and verification of the boot images on
// the second boot partition, then the factory partition, and in a group
// update the refresh of the first boot partition when the package asks.
//
// Every way out of the steps that mount the partition releases it first;
// the boot lock is never held across the wait before the verification.

#include "updater_flash.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_boot_backup.h"
#include "updater_durable.h"
#include "updater_exit_codes.h"
#include "updater_factory.h"
#include "updater_mtd.h"
#include "updater_settings.h"
#include "updater_status.h"
#include "zarn_boot.h"
#include "zem_log.h"

namespace {

constexpr int kAttempts = 5;
constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kBootloaderScript[] = "uboot_do_upd.sh";
constexpr char kRefreshFirstMarker[] = ".update_zarnboot1";

UPDT_FLOW_EXIT Leave(UPDT_FLOW_EXIT way, int code, char stage) {
  gUpdtState.exitCode = code;
  gUpdtState.stage = stage;
  return way;
}

UPDT_FLOW_EXIT ReleaseAndLeave(UPDT_FLOW_EXIT way, int code) {
  ZARNBootPart2Unlock();
  return Leave(way, code, 'P');
}

UPDT_FLOW_EXIT Rollback() {
  gUpdtState.isBootUntouched = 0;
  return Leave(UPDT_FLOW_ROLLBACK, UPDT_EXIT_BOOT_PARTITION, 'P');
}

UPDT_BOOT_IMAGE *Table() { return gUpdtState.bootImages; }

// Whether the update goes on after a boot partition's backup was taken
// (backup 0) or could not be. A group update is final, never rolled back:
// where its backup would lie in memory, which a power cut empties anyway,
// it goes on without one, as long as no state of another backup stands,
// and each image is then copied over its old file (UPDTBootReplaceFile).
// A backup on a disk that cannot be taken stops the update.
bool BackedUpOrGoesOn(int backup, const char *partition) {
  UPDT_BACKUP_STATE state{};
  if (backup == 0) return true;
  if (UPDTGroupBackupInMemory() != 1 || UPDTStateRead(&state) != 0) return false;
  UPDTBootBackupRemove();  // what was copied holds memory the update needs
  ZEM_LOG(LOG_ERR,
          "cannot back up %s in %s, which a power cut empties anyway: the group update goes on "
          "without a backup",
          partition, gUpdtSettings.szVolume);
  return true;
}

// Installs and verifies up to five times; the partition is mounted on entry
// and, on success, on return.
bool InstallAndVerify(UPDT_FLOW_EXIT *way) {
  const int count = gUpdtState.bootImageCount;
  for (int attempt = 0;;) {
    if (ZARNBootInstallPatch(Table(), count, gUpdtSettings.isSmallUpdate) != 0) {
      ZEM_LOG(LOG_ERR, "failed to install images");
      // A group update has its backup too: an image it replaced in place
      // must not stay missing.
      ZARNBootRestorePatch(Table(), count);
      *way = ReleaseAndLeave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_NOT_INSTALLED);
      return false;
    }
    UPDTSetProgress('P', 60);
    if (gUpdtSettings.isSmallUpdate) return true;
    // The images are read back from a fresh mount, not from the page cache
    // of the one that wrote them.
    ZARNBootPart2Unlock();
    sleep(5);
    if (ZARNBootPart2Lock() != 0) {
      ZEM_LOG(LOG_ERR, "fail to unlock boot partition");
      *way = Leave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_BOOT_PARTITION, 'P');
      return false;
    }
    if (ZARNBootVerifyPatch(kBootMount) == 0) return true;
    ZEM_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
    if (gUpdtSettings.isGroup) {
      *way = ReleaseAndLeave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_BOOT_PARTITION);
      return false;
    }
    if (++attempt == kAttempts) {
      ZARNBootPart2Unlock();
      *way = Rollback();
      return false;
    }
  }
}

// Writes the second boot partition: steps from the mount to the release.
bool WriteSecondPartition(UPDT_FLOW_EXIT *way) {
  if (ZARNBootPart2Lock() != 0) {
    ZEM_LOG(LOG_ERR, "fail to unlock boot partition");
    *way = Leave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_BOOT_PARTITION, 'P');
    return false;
  }
  UPDTSetProgress('P', 10);
  if (ZARNBootInitPatch(Table(), gUpdtState.bootImageCount) != 0) {
    ZEM_LOG(LOG_ERR, "fail to initialize patch info");
    *way = ReleaseAndLeave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_NO_PATCH_INFO);
    return false;
  }
  UPDTSetProgress('P', 30);
  // A group update is backed up as any other: on a partition without room
  // for a copy beside each image, only the backup and its state let an
  // image be replaced in place.
  if (!BackedUpOrGoesOn(ZARNBootBackupPatch(Table(), gUpdtState.bootImageCount), "zarnboot2")) {
    ZEM_LOG(LOG_ERR, "failed to backup images");
    *way = ReleaseAndLeave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_NO_BACKUP);
    return false;
  }
  UPDTSetProgress('P', 40);
  if (!InstallAndVerify(way)) return false;
  // A group update never rolls back: the verified new set is final, and the
  // first boot partition's refresh needs the backup folder for its own.
  if (gUpdtSettings.isGroup && UPDTStateClear() != 0) {
    ZEM_LOG(LOG_ERR, "fail to clear the update state");
  }
  UPDTSetProgress('P', 70);
  if (ZARNBootPart2Unlock() != 0) ZEM_LOG(LOG_ERR, "fail to lock boot partition");
  return true;
}

// The three boot files of the first boot partition: package name, path on
// the partition.
constexpr const char *kFactoryFiles[][2] = {
    {"rd.gz", "rd.gz"}, {"zImage", "zImage"}, {"grub.conf", "boot/grub/grub.conf"}};
constexpr int kFactoryCount = 3;

// Backs up the first boot partition's three files, once per run (or goes
// on without a backup in memory that cannot be taken).
bool BackUpFirstPartition(bool *backedUp) {
  if (*backedUp) return true;
  const char *names[kFactoryCount];
  const int required[kFactoryCount] = {0, 0, 0};
  for (int i = 0; i < kFactoryCount; ++i) names[i] = kFactoryFiles[i][1];
  *backedUp = BackedUpOrGoesOn(
      UPDTBootBackupTake("/dev/zarnboot1", names, required, kFactoryCount), "zarnboot1");
  return *backedUp;
}

// Writes the three boot files onto the mounted first boot partition, each
// whole-old or whole-new at any moment, and reads each back.
bool CopyToFirstPartition() {
  for (const auto &f : kFactoryFiles) {
    char target[128];
    snprintf(target, sizeof target, "%s/%s", kBootMount, f[1]);
    // The backup of these files and its state stand: where no copy fits
    // beside a file, it may be replaced in place (written over, where the
    // backup would not outlast a power cut).
    if (UPDTBootReplaceFile(f[0], kBootMount, f[1]) != 0 || UPDTSameFile(f[0], target) != 1) {
      ZEM_LOG(LOG_ERR, "Failed to update %s on zarnboot1", f[0]);
      return false;
    }
  }
  // The new set is whole and read back: the backup is no longer needed.
  if (UPDTStateClear() != 0) ZEM_LOG(LOG_ERR, "fail to clear the state of zarnboot1");
  return true;
}

bool RefreshFirstPartition() {
  bool backedUp = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool copied = false;
    if (ZARNBootPart1Lock() != 0) {
      ZEM_LOG(LOG_ERR, "Failed to mount factory partition");
    } else {
      copied = BackUpFirstPartition(&backedUp) && CopyToFirstPartition();
    }
    if (ZARNBootPart1Unlock() != 0) ZEM_LOG(LOG_ERR, "Failed to unlock factory partition");
    if (copied) return true;
    ZEM_LOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
  }
  ZEM_LOG(LOG_ERR, "fail to specially upgrade factory partition");
  // What was written goes back; a restore that fails keeps the backup.
  if (backedUp && UPDTBootBackupRecover() != UPDT_RESTORE_DONE) {
    ZEM_LOG(LOG_ERR, "fail to restore zarnboot1; its backup and state stay");
  }
  return false;
}

}  // namespace

// Known to lie in memory: a volume that cannot be examined is not taken
// for one.
extern "C" int UPDTGroupBackupInMemory(void) {
  struct statfs fs;
  const char *volume = gUpdtSettings.szVolume;
  return gUpdtSettings.isGroup && statfs(volume, &fs) == 0 && UPDTOutlivesPowerCut(volume) == 0
             ? 1
             : 0;
}

extern "C" int ZARNRedBootUpdCheckAndApply(void) {
  if (access(kBootloaderScript, F_OK) != 0) {
    ZEM_LOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__,
            kBootloaderScript);
    return 0;
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "/bin/sh %s", kBootloaderScript);
  if (system(cmd) < 0) {
    ZEM_LOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, cmd);
    return -1;
  }
  return 0;
}

extern "C" UPDT_FLOW_EXIT UPDTFlashUpdate(void) {
  ZEM_LOG(LOG_ERR, "==== Start flash update ====");
  ZEM_LOG(LOG_ERR, "This is X86 platform");
  if (UPDTRemoveBootFile("i211Tools.tgz") < 0 || UPDTRemoveBootFile("i211-tools.txz") < 0) {
    return Leave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_BOOT_PARTITION, 'A');
  }
  memcpy(gUpdtState.bootImages, gUpdtBootImageTemplate, sizeof gUpdtState.bootImages);
  gUpdtState.bootImageCount = UPDT_BOOT_IMAGE_ROWS;
  ZEM_LOG(LOG_ERR, "The ZarnBoot partitions exist.");
  int code = UPDTEnterPackageDir();
  if (code != 0) {
    UPDT_FLOW_EXIT out =
        code == UPDT_EXIT_NO_SAVED_DIR ? UPDT_FLOW_FAILURE_TAIL : UPDT_FLOW_STRAIGHT_OUT;
    return Leave(out, code, 'A');
  }
  UPDTSetProgress('A', 10);
  UPDTSetProgress('P', 0);
  if (ZARNRedBootUpdCheckAndApply() != 0) {
    ZEM_LOG(LOG_ERR, "fail to check if the uboot update is needed");
    return Leave(UPDT_FLOW_STRAIGHT_OUT, UPDT_EXIT_NO_PATCH_INFO, 'P');
  }
  UPDT_FLOW_EXIT way = UPDT_FLOW_GO_ON;
  if (UPDTMSysIsBootFlash()) {
    int mtd = UPDTMSysFlashUpdate();
    if (mtd != 0) return Leave(UPDT_FLOW_STRAIGHT_OUT, mtd, 'P');
  } else if (!WriteSecondPartition(&way)) {
    return way;
  }
  UPDTSetProgress('P', 80);
  int failedGroup = 0;
  int factory = UPDTFactoryUpgrade(&failedGroup);
  if (failedGroup) return Leave(UPDT_FLOW_STRAIGHT_OUT, factory, 'P');
  if (factory != 0) {
    ZEM_LOG(LOG_ERR, "fail to upgrade factory partition");
    return Rollback();
  }
  if (gUpdtSettings.isGroup && access(kRefreshFirstMarker, F_OK) == 0 &&
      !RefreshFirstPartition()) {
    return Rollback();
  }
  UPDTSkipBiosUpgrade();
  UPDTSetProgress('P', 100);
  ZEM_LOG(LOG_ERR, "==== Finish flash update ====");
  gUpdtState.isBootUntouched = 0;
  return UPDT_FLOW_GO_ON;
}
