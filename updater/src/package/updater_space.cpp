// The analysis of an update package: version file, room for the unpacked
// system on the system partition, the version gate, the model, room on a
// data volume for older systems, and the system on the disk in a network
// install.

#include "updater_space.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "updater.h"
#include "updater_settings.h"
#include "updater_status.h"
#include "updater_util.h"
#include "updater_version.h"
#include "ylibc_error.h"
#include "ylibc_fs_info.h"
#include "ylibc_list.h"
#include "ylibc_probe.h"
#include "ylibc_volume.h"
#include "zarn_disk.h"
#include "zem_log.h"

namespace {

constexpr uint64_t kHeadroomKiB = 10240;
constexpr uint64_t kResizableKiB = 361431;
constexpr uint64_t kLastFixedStartSector = 1333331;
constexpr uint64_t kResizableSectors[] = {530082, 273042};
// Older systems unpack the packages on a data volume.
constexpr int32_t kLastBuildWithVolumeCheck = 7277;

const char kRaidDevice[] = "/dev/md0";
const char kRootMount[] = "/tmpRoot";

// Size of the system partition in KiB, or -1 when it cannot be measured.
int64_t RaidPartitionKiB() {
  int fd = open(kRaidDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZEM_LOG(LOG_ERR, "Failed to open [%s]", kRaidDevice);
    return -1;
  }
  uint64_t bytes = 0;
  int rc = ioctl(fd, BLKGETSIZE64, &bytes);
  close(fd);
  if (rc != 0) {
    ZEM_LOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
    return -1;
  }
  return static_cast<int64_t>(bytes / 1024);
}

int64_t DiskPartitionKiB() {
  long sectors = RCPartitionConfigs(1, "/dev/sda", nullptr, nullptr);
  if (sectors < 0) {
    ZEM_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
    return -1;
  }
  if (UPDTIsSysPartitionResizable(static_cast<uint64_t>(sectors)) == 1) {
    return static_cast<int64_t>(kResizableKiB);
  }
  return sectors / 2;
}

// The room needed on a data volume for the packages; 0 passes, else the
// result code.
int CheckVolumeSpace(const UPDT_PATCH_INFO &patch) {
  int result = UPDT_EXIT_NO_SPACE;
  YLIBSZLIST *list = YLIBCSzListAlloc(1024);
  int64_t needKiB = 0;
  // A size from the package that doubles past the range asks for all there is.
  if (__builtin_mul_overflow(patch.packageextractsize, 2, &needKiB)) needKiB = INT64_MAX;
  FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
  if (list == nullptr) {
    // no list: the failure exit below
  } else if (ZARNFSPathEnum(&filter, &list) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", YLIBCErrGet());
  } else {
    int external = 0;
    for (int i = 0; i < list->nItem; ++i) {
      const char *mount = YLIBCSzListGet(list, i);
      VOLUME_PATH_NUM volume = {0, 0};
      ZARNVolumePathParse(mount, &volume);
      if (volume.type != VOLUME_PATH_INTERNAL) {
        ++external;
        continue;
      }
      uint64_t freeKiB = ZARNFSGetFSAvailSize(mount) / 1024;
      if (needKiB < 0 || freeKiB > static_cast<uint64_t>(needKiB)) {
        result = 0;
        break;
      }
    }
    if (result == 0 || external == list->nItem) {
      if (result == 0) {
        ZEM_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]",
                "CheckPackageSize", list->nItem, external);
      }
      YLIBCSzListFree(list);
      ZEM_LOG(LOG_ERR, "%s, err=%d", "CheckPackageSize", 0);
      return 0;
    }
    ZEM_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]",
            "CheckPackageSize", list->nItem, external);
    char text[256];
    snprintf(text, sizeof(text),
             "Insufficient capacity for update. Please make sure the volume has at least %.2f "
             "MB available.",
             static_cast<double>(needKiB / 1024) + 1);
    UPDTSetExtraMessage(text);
  }
  YLIBCSzListFree(list);
  ZEM_LOG(LOG_ERR, "%s, err=%d", "CheckPackageSize", -1);
  return UPDT_EXIT_NO_SPACE;
}

// The system that the installer finds on the disk must not be newer than
// the package.
int CheckDiskSystem(int networkInstall, const UPDT_PATCH_INFO &patch) {
  if (UPDTMountSystemPartition() != 0) {
    ZEM_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    return UPDT_EXIT_NOT_MOUNTED;
  }
  UPDT_SYS_INFO disk;
  int err = 0;
  if (UPDTGetSysInfo(kRootMount, &disk, &err) != 0) return 0;  // nothing installed to protect
  if (UPDTCheckVersion(&disk, &patch, networkInstall, 1, &err) != 0) return err;
  return 0;
}

int Analyse(int networkInstall, UPDT_PATCH_INFO *patch) {
  int err = 0;
  if (UPDTGetPatchInfo(gUpdtSettings.szPackageDir, patch, &err) != 0) return err;
  if (UPDTCheckSysPartitionSize(patch->extractsize) == 0) {
    UPDTSetExtraMessage(
        "System volume is insufficient to extract upgrade patch, please backup all files and "
        "restore to factory default.");
    return UPDT_EXIT_NO_SPACE;
  }
  UPDT_SYS_INFO system;
  if (UPDTGetSysInfo("/", &system, &err) != 0) return err;
  if (UPDTCheckVersion(&system, patch, networkInstall, 0, &err) != 0) return err;
  if (strncmp(system.unique, patch->unique, 128) != 0) {
    ZEM_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", system.unique, patch->unique);
    return UPDT_EXIT_WRONG_MODEL;
  }
  if (system.build <= kLastBuildWithVolumeCheck) {
    int result = CheckVolumeSpace(*patch);
    if (result != 0) return result;
  }
  return networkInstall != 0 ? CheckDiskSystem(networkInstall, *patch) : 0;
}

}  // namespace

extern "C" int CheckPackageSize(int networkInstall, UPDT_PATCH_INFO *patch) {
  if (patch == nullptr) return UPDT_EXIT_PATCH_VERSION;
  memset(patch, 0, sizeof(*patch));
  int result = Analyse(networkInstall, patch);
  // The installer may have mounted the disk's system; it never stays mounted.
  if (networkInstall != 0) UPDTUmount(kRootMount);
  return result;
}

extern "C" int UPDTCheckSysPartitionSize(int64_t cKiBUnpacked) {
  int64_t sizeKiB = YLIBCIsSupportRaid() ? RaidPartitionKiB() : DiskPartitionKiB();
  if (sizeKiB < 0) return 0;
  // Unsigned, so that a negative or huge size from the package is refused
  // rather than overflowing.
  uint64_t neededKiB = static_cast<uint64_t>(cKiBUnpacked) + kHeadroomKiB;
  if (static_cast<uint64_t>(sizeKiB) < neededKiB) {
    ZEM_LOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)",
            static_cast<unsigned long>(sizeKiB), static_cast<long long>(neededKiB));
    return 0;
  }
  return 1;
}

extern "C" int UPDTIsSysPartitionResizable(uint64_t cSectorsPart1) {
  uint64_t start = 0;
  uint64_t id = 0;
  if (RCPartitionConfigs(3, "/dev/sda", &start, &id) < 0) {
    ZEM_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (start <= kLastFixedStartSector) {
    ZEM_LOG(LOG_ERR, "System Partition is not resizeable. (%llu)",
            static_cast<unsigned long long>(start));
    return 0;
  }
  for (uint64_t sectors : kResizableSectors) {
    if (cSectorsPart1 == sectors) return 1;
  }
  return 0;
}
