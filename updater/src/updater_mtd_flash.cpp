// The write of the boot images into the eight-partition flash, as one
// sequence: patch information, a backup of every partition that is checked
// against the partition before anything is written, the write, and the
// roll-back when the write fails.

#include "updater.h"
#include "updater_copy.h"
#include "updater_mtd.h"
#include "updater_mtd_util.h"
#include "ylibc_proc.h"
#include "zem_log.h"

using updater_mtd::kPartitions;

namespace {

// The flash phase's codes for the same failures on the boot partition.
constexpr int kNoPatchInfo = 19;
constexpr int kNoBackup = 15;
constexpr int kNotWritten = 16;

// The backup of partition i is what the roll-back writes to "/dev/mtd<i>",
// so it must hold that partition whole, byte for byte.
bool BackupMatches(const UPDT_FIS_ENTRY &entry, int i) {
  const std::string backup = updater_mtd::BackupPath(updater_mtd::EntryName(entry));
  const std::string device = updater_mtd::PartitionDevice(i);
  int64_t length = -1;
  bool same = updater_mtd::FileLength(backup, &length) && length == entry.size &&
              (length == 0 || UPDTVerifyFile(backup.c_str(), device.c_str(), length,
                                             updater_mtd::kFlashUnitSize) == 0);
  if (!same) {
    MTD_LOG_FN("UPDTMSysFlashUpdate", "backup [%s] does not match [%s]", backup.c_str(),
               device.c_str());
  }
  return same;
}

bool BackupsMatch(const UPDT_FIS_ENTRY *pOld) {
  for (int i = 0; i < kPartitions; ++i) {
    if (!BackupMatches(pOld[i], i)) return false;
  }
  return true;
}

void RemoveBackup() {
  const std::string dir = updater_mtd::BackupDir();
  int r = YLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr, nullptr);
  if (r != 0) ZEM_LOG(LOG_ERR, "fail to remove %s [%d]", dir.c_str(), r);
}

}  // namespace

extern "C" int UPDTMSysIsBootFlash(void) {
  std::string device;
  return updater_mtd::RowCount() > 0 && updater_mtd::Rows()[0].bootName != nullptr &&
                 updater_mtd::FindDevice(updater_mtd::Rows()[0].bootName, &device)
             ? 1
             : 0;
}

extern "C" int UPDTMSysPatchFlash(const UPDT_FIS_ENTRY pOld[UPDT_MSYS_PARTITIONS]) {
  if (UPDTMSysInitPatchInfo(pOld, kPartitions) != 0) {
    ZEM_LOG(LOG_ERR, "fail to initialize patch info");
    return kNoPatchInfo;
  }
  if (UPDTBackupOldPartition(pOld, kPartitions) != 0 || !BackupsMatch(pOld)) {
    ZEM_LOG(LOG_ERR, "failed to backup images");
    return kNoBackup;
  }
  int reformatted = 0;
  if (UPDTMSysDoPatch(pOld, kPartitions, &reformatted) == 0) {
    RemoveBackup();
    return 0;
  }
  ZEM_LOG(LOG_ERR, "failed to install images");
  if (UPDTMSysRollBack(pOld, kPartitions, reformatted) == 0) {
    RemoveBackup();
  } else {
    // The backup is then the only copy of the old partitions.
    ZEM_LOG(LOG_ERR, "fail to rollback flash, the backup stays in %s",
            updater_mtd::BackupDir().c_str());
  }
  return kNotWritten;
}

extern "C" int UPDTMSysFlashUpdate(void) {
  UPDT_FIS_ENTRY old[kPartitions];
  if (UPDTMSysGetPartitionInfo(old) != kPartitions) {
    ZEM_LOG(LOG_ERR, "fail to initialize patch info");
    return kNoPatchInfo;
  }
  return UPDTMSysPatchFlash(old);
}
