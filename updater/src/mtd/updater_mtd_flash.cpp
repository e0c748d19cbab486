// The write of the boot images into the eight-partition flash, as one
// sequence: patch information, a backup of every partition that is checked
// against the partition before anything is written, the write, and the
// roll-back when the write fails. A write that succeeded keeps its backup
// until the update has ended: a later step that fails rolls the flash back
// from it.

#define ZEM_LOG_MODULE "updater"

#include <cstring>

#include "updater.h"
#include "updater_copy.h"
#include "updater_exit_codes.h"
#include "updater_mtd.h"
#include "updater_mtd_util.h"
#include "ylibc_proc.h"
#include "zem_log.h"

using updater_mtd::kPartitions;

namespace {

// The backup of partition i is what the roll-back writes to "/dev/mtd<i>",
// so it must hold that partition whole, byte for byte.
bool BackupMatches(const char *fn, const UPDT_FIS_ENTRY &entry, int i) {
  const std::string backup = updater_mtd::BackupPath(updater_mtd::EntryName(entry));
  const std::string device = updater_mtd::PartitionDevice(i);
  int64_t length = -1;
  bool same = updater_mtd::FileLength(backup, &length) && length == entry.size &&
              (length == 0 || UPDTVerifyFile(backup.c_str(), device.c_str(), length,
                                             updater_mtd::kFlashUnitSize) == 0);
  if (!same) {
    MTD_LOG_FN(fn, "backup [%s] does not match [%s]", backup.c_str(), device.c_str());
  }
  return same;
}

bool BackupsMatch(const char *fn, const UPDT_FIS_ENTRY *pOld) {
  for (int i = 0; i < kPartitions; ++i) {
    if (!BackupMatches(fn, pOld[i], i)) return false;
  }
  return true;
}

void RemoveBackup() {
  const std::string dir = updater_mtd::BackupDir();
  int r = YLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr, nullptr);
  if (r != 0) ZEM_LOG(LOG_ERR, "fail to remove %s [%d]", dir.c_str(), r);
}

// The old partitions of a write that succeeded, while the update that made
// it may still fail.
struct Written {
  bool pending = false;
  UPDT_FIS_ENTRY old[kPartitions];
  int reformatted = 0;
} gWritten;

// After a re-partition the driver must report the old sizes again.
bool LayoutMatches(const UPDT_FIS_ENTRY *pOld) {
  UPDT_FIS_ENTRY now[kPartitions];
  if (UPDTMSysGetPartitionInfo(now) != kPartitions) return false;
  for (int i = 0; i < kPartitions; ++i) {
    if (now[i].size != pOld[i].size) {
      MTD_LOG_FN("UPDTMSysRollBack", "partition %d is %u bytes, not %u", i, now[i].size,
                 pOld[i].size);
      return false;
    }
  }
  return true;
}

// The old partitions back, checked against their backup; the state and the
// backup go only then, as the backup is otherwise the only copy of the old
// system. The state goes first: a backup that no state vouches for is taken
// afresh by the next run, from a flash that is whole again.
bool RollBack(const UPDT_FIS_ENTRY *pOld, int reformatted) {
  if (UPDTMSysRollBack(pOld, kPartitions, reformatted) == 0 &&
      (reformatted == 0 || LayoutMatches(pOld)) && BackupsMatch("UPDTMSysRollBack", pOld) &&
      updater_mtd::ClearState()) {
    RemoveBackup();
    return true;
  }
  ZEM_LOG(LOG_ERR, "fail to rollback flash, the backup stays in %s",
          updater_mtd::BackupDir().c_str());
  return false;
}

// A run cut after the flash was written, or whose roll-back failed, left
// its state: the old partitions come back from the kept backup before
// anything else, and the backup is never taken again over them. 1 with
// recorded the old table of the cut write (the flash now holds it again),
// 0 when no write was left half done, -1 when the run must stop (backup and
// state stay).
int RecoverCutWrite(UPDT_FIS_ENTRY (&recorded)[kPartitions]) {
  updater_mtd::FlashState state;
  int found = updater_mtd::ReadState(&state);
  if (found == 0) return 0;
  if (found > 0) {
    ZEM_LOG(LOG_ERR, "found the backup of an unfinished flash update, restoring the flash");
    // The partition sizes of a re-partition are counted in erase blocks.
    gEraseBlockSize = updater_mtd::kFlashUnitSize;
    if (RollBack(state.old, state.repartition)) {
      memcpy(recorded, state.old, sizeof recorded);
      return 1;
    }
  }
  ZEM_LOG(LOG_ERR, "the flash may hold an unfinished update; %s and %s stay, nothing is written",
          updater_mtd::BackupDir().c_str(), updater_mtd::StatePath().c_str());
  return -1;
}

// A re-partition is asked for when a row's image no longer fits.
int RepartitionWanted() {
  for (int i = 0; i < kPartitions; ++i) {
    if (updater_mtd::Rows()[i].balance < 0) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int UPDTMSysIsBootFlash(void) {
  // A RedBoot flash describes its partitions in its FIS directory, whatever
  // they are named; the eight-partition device has none, and its first
  // partition, the first row's, is the device "/dev/mtd0" itself.
  std::string device;
  if (updater_mtd::FindDevice("FIS Directory", &device)) return 0;
  return updater_mtd::RowCount() > 0 && updater_mtd::Rows()[0].bootName != nullptr &&
                 updater_mtd::FindDevice(updater_mtd::Rows()[0].bootName, &device) &&
                 device == updater_mtd::PartitionDevice(0)
             ? 1
             : 0;
}

extern "C" int UPDTMSysPatchFlash(const UPDT_FIS_ENTRY pOld[UPDT_MSYS_PARTITIONS]) {
  gWritten.pending = false;
  UPDT_FIS_ENTRY recorded[kPartitions];
  int recovered = RecoverCutWrite(recorded);
  if (recovered < 0) return UPDT_EXIT_NOT_INSTALLED;
  if (recovered > 0) pOld = recorded;
  if (UPDTMSysInitPatchInfo(pOld, kPartitions) != 0) {
    ZEM_LOG(LOG_ERR, "fail to initialize patch info");
    return UPDT_EXIT_NO_PATCH_INFO;
  }
  updater_mtd::FlashState state;
  memcpy(state.old, pOld, sizeof state.old);
  state.repartition = RepartitionWanted();
  // The state is on disk before the first write to the flash: a cut from
  // here on leaves what the next run needs to put the old flash back.
  if (UPDTBackupOldPartition(pOld, kPartitions) != 0 ||
      !BackupsMatch("UPDTMSysFlashUpdate", pOld) || !updater_mtd::WriteState(state)) {
    ZEM_LOG(LOG_ERR, "failed to backup images");
    return UPDT_EXIT_NO_BACKUP;
  }
  int reformatted = 0;
  if (UPDTMSysDoPatch(pOld, kPartitions, &reformatted) == 0) {
    memcpy(gWritten.old, pOld, sizeof gWritten.old);
    gWritten.reformatted = reformatted;
    gWritten.pending = true;
    return 0;
  }
  ZEM_LOG(LOG_ERR, "failed to install images");
  RollBack(pOld, reformatted);
  return UPDT_EXIT_NOT_INSTALLED;
}

extern "C" int UPDTMSysFlashRollBack(void) {
  if (!gWritten.pending) return 0;
  if (!RollBack(gWritten.old, gWritten.reformatted)) return -1;
  gWritten.pending = false;
  return 0;
}

extern "C" void UPDTMSysFlashCommit(void) {
  if (!gWritten.pending) return;
  // Without its state the backup would be taken afresh: it stays with it.
  if (updater_mtd::ClearState()) RemoveBackup();
  gWritten.pending = false;
}

extern "C" int UPDTMSysFlashUpdate(void) {
  UPDT_FIS_ENTRY old[kPartitions];
  // After a cut re-partition the driver reports the new layout: the old one
  // comes back from the state first.
  if (RecoverCutWrite(old) < 0) return UPDT_EXIT_NOT_INSTALLED;
  if (UPDTMSysGetPartitionInfo(old) != kPartitions) {
    ZEM_LOG(LOG_ERR, "fail to initialize patch info");
    return UPDT_EXIT_NO_PATCH_INFO;
  }
  return UPDTMSysPatchFlash(old);
}
