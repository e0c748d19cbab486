// The raw copy of every old flash partition, kept in the package directory
// for the roll-back.

#define ZEM_LOG_MODULE "updater"

#include "updater_log.h"
#include "updater_mtd.h"
#include "updater_mtd_util.h"
#include "updater_status.h"
#include "ylibc_proc.h"
#include "zem_log.h"

namespace {

// A fresh, empty backup folder. Run by argument vector: the package
// directory comes from the updater's path and may hold any character.
bool MakeBackupDir() {
  const std::string dir = updater_mtd::BackupDir();
  const std::string text = "/bin/rm -rf " + dir + "; /bin/mkdir -p " + dir;
  syslog(LOG_ERR, "szCmd=[%s]", text.c_str());
  int ret = YLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr, nullptr);
  if (ret == 0) ret = YLIBCExec("/bin/mkdir", "-p", dir.c_str(), nullptr, nullptr);
  if (ret == 0) return true;
  ZEM_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTBackupOldPartition",
          __LINE__, text.c_str(), ret);
  return false;
}

}  // namespace

extern "C" int UPDTBackupOldPartition(const UPDT_FIS_ENTRY *pEntries, int count) {
  if (pEntries == nullptr || count <= 0) {
    UPDT_LOG_FN(LOG_ERR, "parameter error ");
    return -1;
  }
  // A backup that a state vouches for is the only copy of the old flash.
  updater_mtd::FlashState state;
  if (updater_mtd::ReadState(&state) != 0) {
    ZEM_LOG(LOG_ERR, "the backup of an unfinished flash update stands; not backing up again");
    return -1;
  }
  if (!MakeBackupDir()) return -1;
  for (int i = 0; i < count; ++i) {
    const std::string name = updater_mtd::EntryName(pEntries[i]);
    if (name.empty()) {
      UPDT_LOG_FN(LOG_ERR, "parameter error ");
      return -1;
    }
    const char *device = SzUPDTGetDeviceByName(name.c_str());
    if (device == nullptr) {
      UPDT_LOG_FN(LOG_ERR, "fail to get device path");
      return -1;
    }
    const std::string backup = updater_mtd::BackupPath(name);
    UPDT_LOG_FN(LOG_ERR, "command=[%s]", updater_mtd::DdText(device, backup).c_str());
    // The roll-back may come after a power cut: the copy must be on disk
    // before the partition is touched.
    if (!updater_mtd::Dd(device, backup) || !updater_mtd::Sync(__func__, backup)) return -1;
    UPDTSetProgress('P', 30 + 5 * i);
  }
  const std::string dir = updater_mtd::BackupDir();
  const std::string parent = dir.substr(0, dir.rfind('/') + 1);
  return updater_mtd::Sync(__func__, dir) && updater_mtd::Sync(__func__, parent) ? 0 : -1;
}
