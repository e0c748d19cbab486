// Partition lookups (a device by its name in the kernel's list of MTD
// partitions, an entry of the flash directory), the size adjustment and the
// formatting of the eight-partition flash device.

#define ZEM_LOG_MODULE "updater"

#include "updater_mtd.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "updater_log.h"
#include "updater_mtd_util.h"

static_assert(sizeof(UPDT_FIS_ENTRY) == 256, "a flash directory entry is 256 bytes");

namespace {

using updater_mtd::kFlashUnits;
using updater_mtd::kPartitions;
// The flash driver's format and partition requests.
constexpr unsigned long kFormat = 0x40044d18;
constexpr unsigned long kPartition = 0x40084d19;

}  // namespace

extern "C" const char *SzUPDTGetDeviceByName(const char *szName) {
  // The flash layout is the kernel's, so the table is read afresh each time:
  // a re-partitioned flash has new partitions.
  static std::string device;
  if (szName == nullptr) {
    UPDT_LOG_FN(LOG_ERR, "parameter error");
    return nullptr;
  }
  if (!updater_mtd::FindDevice(szName, &device)) {
    UPDT_LOG_FN(LOG_ERR, "unknown partition name [%s]", szName);
    return nullptr;
  }
  return device.c_str();
}

extern "C" int GetIdxByName(const char *szName, const UPDT_FIS_ENTRY *pEntries, int count) {
  if (szName == nullptr || pEntries == nullptr || count <= 0) {
    UPDT_LOG_FN(LOG_ERR, "parameter error");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    // The entry's name is not trusted to be terminated.
    if (strncasecmp(pEntries[i].name, szName, sizeof pEntries[i].name) == 0 &&
        strlen(szName) < sizeof pEntries[i].name) {
      return i;
    }
  }
  UPDT_LOG_FN(LOG_ERR, "unknown partition name [%s]", szName);
  return -1;
}

extern "C" int UPDTIsSkipPartition(const char *szName) {
  for (const char *fixed : {"vendor", "RedBoot Config", "FIS Directory"}) {
    if (szName != nullptr && strcasecmp(szName, fixed) == 0) return 1;
  }
  return 0;
}

namespace {

// A row without a boot name is past the end of the table: it has no
// partition to give from.
bool MayGive(const UPDT_BOOT_IMAGE &row) {
  return row.bootName != nullptr && !UPDTIsSkipPartition(row.bootName) &&
         strcmp(row.bootName, "RedBoot.msys") != 0;
}

// The row with the most spare blocks, starting from row 0.
int Donor(const UPDT_BOOT_IMAGE *rows, int count, int needy) {
  int donor = 0;
  for (int j = 1; j < count; ++j) {
    if (j != needy && MayGive(rows[j]) && rows[j].balance > rows[donor].balance) donor = j;
  }
  return donor;
}

}  // namespace

extern "C" int ErrUPDTAdjustPartitionSize(UPDT_BOOT_IMAGE *pRows, int count) {
  for (int i = 0; i < count; ++i) {
    while (pRows[i].balance < 0) {
      int donor = Donor(pRows, count, i);
      if (pRows[donor].balance <= 0) {
        UPDT_LOG_FN(LOG_ERR, "negative balance");
        return -1;
      }
      --pRows[donor].balance;
      --pRows[donor].delta;
      ++pRows[i].balance;
      ++pRows[i].delta;
    }
  }
  int shift = 0;
  for (int i = 0; i < count && pRows[i].bootName != nullptr; ++i) {
    UPDT_BOOT_IMAGE &row = pRows[i];
    if (UPDTIsSkipPartition(row.bootName) || (row.delta == 0 && shift == 0)) continue;
    row.in_package = 1;
    row.start += shift * gEraseBlockSize;
    row.partitionSize += row.delta * gEraseBlockSize;
    shift += row.delta;
  }
  return 0;
}

extern "C" int UPDTMSysFormat(const int32_t *pSizes, int count) {
  if (pSizes == nullptr || count != kPartitions) {
    UPDT_LOG_FN(LOG_ERR, "parameter error");
    return -1;
  }
  int fd = open("/dev/mtd0", O_RDWR | O_CLOEXEC, 0777);
  if (fd < 0) {
    UPDT_LOG_FN(LOG_ERR, "failed to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  int result = 0;
  if (ioctl(fd, kFormat, kFlashUnits) != 0) {
    UPDT_LOG_FN(LOG_ERR, "failed to format, errno = %d", errno);
    result = -1;
  } else if (ioctl(fd, kPartition, pSizes) != 0) {
    UPDT_LOG_FN(LOG_ERR, "failed to partition, errno = %d", errno);
    result = -1;
  }
  close(fd);
  return result;
}
