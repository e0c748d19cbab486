// Picking up virtual disks whose size the host has changed: every internal
// disk is rescanned, and the volume on each disk whose size moved is resized.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "guest_command.h"
#include "handler_version.h"
#include "vmcomm_log.h"
#include "ylibc_list.h"
#include "ylibc_proc.h"
#include "zarnstoragecore.h"

namespace {

constexpr char kVolumeTool[] = "/usr/zarn/bin/volumetool";
constexpr int kDiskListSize = 1024;
constexpr size_t kRescanPathSize = 64;

// The disk's size in 512-byte sectors, as the kernel counts it.
int GetDiskSize(const char *szDisk, unsigned long long *pSize) {
  if (szDisk == nullptr || pSize == nullptr) return -1;
  char path[4096];
  if (snprintf(path, sizeof path, "/sys/block/%s/size", szDisk) >= static_cast<int>(sizeof path)) {
    VMCOMM_LOG(LOG_ERR, "Failed to open %s", path);
    return -1;
  }
  FILE *fp = fopen(path, "re");
  if (fp == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to open %s", path);
    return -1;
  }
  unsigned long long size = 0;
  int got = fscanf(fp, "%llu", &size);
  fclose(fp);
  if (got != 1) {
    VMCOMM_LOG(LOG_ERR, "Failed to get disk size of %s", path);
    return -1;
  }
  *pSize = size;
  return 0;
}

// Asks the kernel to read the disk's size again. The write is what triggers
// it, so a failed write or close is a failed rescan, and a path that does not
// fit is never cut into some other path.
bool TriggerRescan(const char *disk) {
  std::string path = std::string("/sys/block/") + disk + "/device/rescan";
  int fd = path.size() < kRescanPathSize ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  bool done = fd >= 0 && write(fd, "1", 1) == 1;
  if (fd >= 0) done = close(fd) == 0 && done;
  if (!done) VMCOMM_LOG(LOG_ERR, "Failed to trigger rescan disk via %s", path.c_str());
  return done;
}

bool ResizeDisk(const char *disk) {
  unsigned long long before = 0, after = 0;
  if (GetDiskSize(disk, &before) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get original disk size of %s", disk);
    return false;
  }
  if (!TriggerRescan(disk)) return false;
  if (GetDiskSize(disk, &after) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get new disk size of %s", disk);
    return false;
  }
  if (before == after) return true;
  // Grown or shrunk alike: the tool decides what the volume can do.
  if (YLIBCExec(kVolumeTool, "--resize-orva-volume", disk, nullptr, nullptr) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to call volumetool to resize volume");
    return false;
  }
  return true;
}

}  // namespace

extern "C" int GuestResizeVdisk(int32_t *error, int32_t version, const uint8_t *, int32_t,
                                uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  if (dataOut == nullptr || dataOutLen == nullptr) {
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  YLIBSZLIST *disks = YLIBCSzListAlloc(kDiskListSize);
  if (disks == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to alloc list");
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  int failures = 0;
  if (ZARNDiskPortEnum(ZARN_DISK_PORT_INTERNAL, &disks) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to enum internal disk");
    failures = 1;
  } else {
    // Every disk is tried; a failure only counts.
    for (int i = 0; i < disks->nItem; ++i) {
      if (!ResizeDisk(YLIBCSzListGet(disks, i))) ++failures;
    }
  }
  YLIBCSzListFree(disks);
  if (failures > 0) {
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  return 0;
}
