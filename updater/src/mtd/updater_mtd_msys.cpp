// The eight-partition flash device "/dev/mtd0": its partition table, the
// patch information against it, the write of the rows (re-partitioning the
// flash when an image no longer fits) and the roll-back from the backups.

#define ZEM_LOG_MODULE "updater"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "updater_log.h"
#include "updater_mtd.h"
#include "updater_mtd_util.h"
#include "updater_settings.h"
#include "updater_status.h"

using updater_mtd::DataBlocks;
using updater_mtd::kFlashUnits;
using updater_mtd::kFlashUnitSize;
using updater_mtd::kPartitions;
using updater_mtd::PartitionBlocks;

namespace {

// The flash driver's request for the table: per partition {size, data
// length}, both in bytes.
constexpr unsigned long kReadTable = 0x80084d1a;

// The refusals shared by the operations on the old entries: a count that
// the working table (whose rows pair with the partitions) cannot back.
bool BadTable(const UPDT_FIS_ENTRY *pEntries, int count) {
  return pEntries == nullptr || count <= 0 || count > updater_mtd::RowCount();
}

// Each partition's size in erase blocks, a remainder taking one more.
template <typename SizeOf>
bool Format(int count, SizeOf sizeOf) {
  if (gEraseBlockSize <= 0) return false;  // no patch information yet
  int32_t sizes[kPartitions] = {};
  for (int i = 0; i < count && i < kPartitions; ++i) sizes[i] = DataBlocks(sizeOf(i));
  return UPDTMSysFormat(sizes, count) == 0;
}

// Partition i is written.
void Finished(const char *fn, int i) {
  UPDTSetProgress('P', 65 + 5 * i);
  syslog(LOG_ERR, "%s: Finish updating [%s]", fn,
         updater_mtd::Name(updater_mtd::Rows()[i].bootName));
}

// The driver takes a partition's data length from where the last write to
// it ended, so the whole backup written back leaves the length at the
// partition's size; the old data written once more ends where it used to.
// A length of 0 cannot be written: such a partition keeps its size.
bool RewriteData(const UPDT_FIS_ENTRY &old, const std::string &backup, int i) {
  if (old.data_length == 0 || old.data_length >= old.size) return true;
  const std::string device = updater_mtd::PartitionDevice(i);
  MTD_LOG_FN("UPDTMSysRollBack", "command=[%s]",
             updater_mtd::DdText(backup, device, old.data_length).c_str());
  return updater_mtd::Dd(backup, device, old.data_length);
}

// A re-partitioned flash holds nothing: every row is written, from the
// package or from its backup.
bool Repartition(int count, int *pReformatted) {
  UPDT_BOOT_IMAGE *rows = updater_mtd::Rows();
  MTD_LOG_FN("UPDTMSysDoPatch", "NEED RE-PARTITION!!");
  for (int i = 0; gUpdtSettings.isGroup && i < count; ++i) {
    int64_t length = 0;
    if (!updater_mtd::FileLength(updater_mtd::PackagePath(rows[i].packageName), &length)) {
      MTD_LOG_FN("UPDTMSysDoPatch", "failed to update. [%s] does not exist",
                 updater_mtd::Name(rows[i].packageName));
      return false;
    }
  }
  if (ErrUPDTAdjustPartitionSize(rows, count) != 0) {
    MTD_LOG_FN("UPDTMSysDoPatch", "fail to resize");
    return false;
  }
  // Once the driver has the request the old layout may be gone, even when
  // the format or the partitioning then fails: the roll-back must restore it.
  *pReformatted = 1;
  if (!Format(count, [&](int i) { return static_cast<int64_t>(rows[i].partitionSize); })) {
    MTD_LOG_FN("UPDTMSysDoPatch", "fail to resize");
    return false;
  }
  return true;
}

}  // namespace

extern "C" int UPDTMSysGetPartitionInfo(UPDT_FIS_ENTRY pEntries[UPDT_MSYS_PARTITIONS]) {
  int fd = open("/dev/mtd0", O_RDWR | O_CLOEXEC, 0777);
  if (fd < 0) {
    UPDT_LOG_FN(LOG_ERR, "fail to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  int32_t table[kPartitions][2] = {};
  if (ioctl(fd, kReadTable, table) != 0) {
    UPDT_LOG_FN(LOG_ERR, "fail to get partition information, errno = %d", errno);
    close(fd);
    return -1;
  }
  close(fd);
  uint32_t base = 0;
  for (int i = 0; i < kPartitions; ++i) {
    UPDT_FIS_ENTRY &entry = pEntries[i];
    memset(&entry, 0, sizeof entry);
    const char *name = i < updater_mtd::RowCount() ? updater_mtd::Rows()[i].bootName : nullptr;
    if (name != nullptr) strncpy(entry.name, name, sizeof entry.name - 1);
    entry.flash_base = base;
    entry.size = static_cast<uint32_t>(table[i][0]);
    entry.data_length = static_cast<uint32_t>(table[i][1]);
    base += entry.size;
  }
  return kPartitions;
}

extern "C" int UPDTMSysInitPatchInfo(const UPDT_FIS_ENTRY *pEntries, int count) {
  if (BadTable(pEntries, count)) {
    UPDT_LOG_FN(LOG_ERR, "parameter error ");
    return -1;
  }
  gEraseBlockSize = kFlashUnitSize;
  syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", kFlashUnits,
         kFlashUnitSize);
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    UPDT_BOOT_IMAGE &row = updater_mtd::Rows()[i];
    const UPDT_FIS_ENTRY &entry = pEntries[i];
    int64_t length = 0;
    bool present = updater_mtd::FileLength(updater_mtd::PackagePath(row.packageName), &length);
    if (!present) {
      UPDT_LOG_FN(LOG_ERR, "file [%s] not included in the patch package ",
                  updater_mtd::Name(row.packageName));
    }
    row.size = present ? length : entry.data_length;
    row.in_package = present ? 1 : 0;
    row.start = static_cast<int32_t>(entry.flash_base);
    row.partitionSize = static_cast<int32_t>(entry.size);
    row.delta = 0;
    int blocks = DataBlocks(row.size);
    row.balance = PartitionBlocks(entry.size) - blocks;
    total += blocks;
    syslog(LOG_ERR,
           "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
           "nblock[%d] balance[%d] fneedupdate[%d]",
           updater_mtd::Name(row.bootName), updater_mtd::Name(row.packageName),
           static_cast<unsigned>(row.start), row.partitionSize,
           static_cast<unsigned long>(row.size), blocks, row.balance, row.in_package);
  }
  if (total > kFlashUnits) {
    UPDT_LOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %d blocks)",
                static_cast<int>(total));
    return -1;
  }
  return 0;
}

extern "C" int UPDTMSysDoPatch(const UPDT_FIS_ENTRY *pOld, int count, int *pReformatted) {
  if (pOld == nullptr || count <= 0 || pReformatted == nullptr) {
    UPDT_LOG_FN(LOG_ERR, "parameter error ");
    return -1;
  }
  if (updater_mtd::RowCount() == 0) return 0;
  if (BadTable(pOld, count)) {
    UPDT_LOG_FN(LOG_ERR, "parameter error ");
    return -1;
  }
  UPDT_BOOT_IMAGE *rows = updater_mtd::Rows();
  bool short_ = false;
  for (int i = 0; i < count; ++i) short_ |= rows[i].balance < 0;
  if (short_ && !Repartition(count, pReformatted)) return -1;
  for (int i = 0; i < count; ++i) {
    if (*pReformatted == 0 && rows[i].in_package == 0) {
      syslog(LOG_ERR, "%s: skip updating [%s]", __func__, updater_mtd::Name(rows[i].bootName));
      continue;
    }
    int64_t length = 0, count = updater_mtd::kWhole;
    std::string source = updater_mtd::PackagePath(rows[i].packageName);
    if (!updater_mtd::FileLength(source, &length)) {
      const std::string name = updater_mtd::EntryName(pOld[i]);
      if (name.empty()) {
        UPDT_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
      }
      // The backup is the old partition whole, but only its data is still
      // the partition's: a partition that gave blocks away has room for
      // that and no more.
      source = updater_mtd::BackupPath(name);
      count = pOld[i].data_length;
    }
    const std::string device = updater_mtd::PartitionDevice(i);
    syslog(LOG_ERR, "szCmd=[%s]", updater_mtd::DdText(source, device, count).c_str());
    if (!updater_mtd::Dd(source, device, count)) return -1;
    Finished(__func__, i);
  }
  return 0;
}

extern "C" int UPDTMSysRollBack(const UPDT_FIS_ENTRY *pOld, int count, int reformatted) {
  if (BadTable(pOld, count)) {
    UPDT_LOG_FN(LOG_ERR, "parameter error ");
    return -1;
  }
  if (reformatted == 1 &&
      !Format(count, [&](int i) { return static_cast<int64_t>(pOld[i].size); })) {
    UPDT_LOG_FN(LOG_ERR, "fail to resize");
    return -1;
  }
  // Every partition is put back even when one fails: after a re-partition
  // the others hold nothing at all, and each restored one is one less lost.
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = updater_mtd::EntryName(pOld[i]);
    const std::string backup = updater_mtd::BackupPath(name);
    const std::string device = updater_mtd::PartitionDevice(i);
    UPDT_LOG_FN(LOG_ERR, "command=[%s]", updater_mtd::DdText(backup, device).c_str());
    if (name.empty() || !updater_mtd::Dd(backup, device) || !RewriteData(pOld[i], backup, i)) {
      result = -1;
      continue;
    }
    Finished(__func__, i);
  }
  return result;
}
