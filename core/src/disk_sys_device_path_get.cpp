// The block device of the system partition: the RAID array on models that
// mirror it, else the first partition of the first disk.

#include <cstdio>

#include "ylibc_log.h"
#include "ylibc_probe.h"
#include "zarn_disk.h"

extern "C" ZARNCORE_API int ZARNDiskSysDevicePathGet(char *szDevPath, int cbDevPath) {
  int raid = YLIBCIsSupportRaid();
  if (szDevPath == nullptr || cbDevPath <= 0) {
    YLIBC_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (raid) {
    snprintf(szDevPath, static_cast<size_t>(cbDevPath), "/dev/md0");
  } else {
    snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s/%sa1", "/dev", "sd");
  }
  return 0;
}
