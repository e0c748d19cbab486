// The boot-image table and its four operations on the second boot partition
// mounted at "/tmp/bootmnt", run in the package directory.
//
// Each image is written under a temporary name on the partition, flushed and
// renamed over the old one, so that every file of the set is at any moment
// either whole-old or whole-new; the backup on the volume, whole and flushed
// before the first change, lets a later run put the old set back.
//
// A row is named on the partition as the install writes it, its package
// name: row 3 ships as "vender", and backing up or restoring "vendor" would
// save and put back a file the install never touches. Its checksum lines are
// found under either spelling.

#define ZEM_LOG_MODULE "updater"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater.h"
#include "updater_boot_backup.h"
#include "updater_checksum.h"
#include "updater_durable.h"
#include "updater_flash.h"
#include "updater_lost.h"
#include "updater_path.h"
#include "updater_settings.h"
#include "updater_util.h"
#include "ylibc_proc.h"
#include "zem_log.h"

extern "C" const UPDT_BOOT_IMAGE gUpdtBootImageTemplate[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.zarn", "grub_cksum.zarn", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.zarn", "checksum.zarn", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kBootDevice[] = "/dev/zarnboot2";
constexpr char kChecksumList[] = "checksum.zarn";
constexpr size_t kListLineMax = 511;

using updater_path::Join;

// The name the row has on the partition: the one the install writes.
const char *OnPartition(const UPDT_BOOT_IMAGE &row) { return row.packageName; }

// Bytes the file occupies on disk.
int64_t Occupied(const struct stat &st) { return static_cast<int64_t>(st.st_blocks) * 512; }

// Sizes a row the package lacks from what the partition holds.
int SizeFromPartition(UPDT_BOOT_IMAGE &row) {
  char path[4096];
  struct stat st;
  if (!Join(path, kBootMount, row.packageName)) return -1;
  if (stat(path, &st) == 0) {
    row.size = Occupied(st);
  } else if (errno == ENOENT) {
    row.size = 0;
  } else {
    ZEM_LOG(LOG_ERR, "Failed to stat file %s", path);
    return -1;
  }
  return 0;
}

int InitRow(UPDT_BOOT_IMAGE &row) {
  if (access(row.packageName, F_OK) != 0) {
    row.in_package = 0;
    if (row.required == 1) {
      ZEM_LOG(LOG_ERR, "Lake of %s for upgrade", row.packageName);
      return -1;
    }
    return SizeFromPartition(row);
  }
  struct stat st;
  if (stat(row.packageName, &st) != 0) {
    syslog(LOG_ERR, "%s(%d): failed to stat file %s", "ZARNBootInitPatch", __LINE__,
           row.packageName);
    return -1;
  }
  row.in_package = 1;
  row.size = Occupied(st);
  return 0;
}

// Files of the package that do not belong on the boot partition.
bool RemovedFromBoot(const UPDT_BOOT_IMAGE &row) {
  const char *name = row.packageName;
  return (strcmp(name, "hda1.tgz") == 0 && gUpdtSettings.isEmmcBoot == 0) ||
         strcmp(name, "updater") == 0 || strcmp(name, "VERSION") == 0;
}

// The package list's entry lines of the row, picked by an exact match of
// the file-name field: "zImage" never takes the line of "zImage.old".
std::string LinesOf(const UPDT_BOOT_IMAGE &row) {
  std::string lines;
  char line[kListLineMax + 1];
  bool sameName = strcmp(row.bootName, row.packageName) == 0;
  for (const char *name : {row.bootName, sameName ? nullptr : row.packageName}) {
    if (name != nullptr && UPDTChecksumLineGet(kChecksumList, name, line, sizeof line) == 1) {
      lines += line;
      lines += '\n';
    }
  }
  return lines;
}

// Room the rebuilt checksum list may take: a few lines of the package's.
constexpr int64_t kListRoom = 4096;

// Whether the package's files fit on the partition, measured before the
// first of them is written. With tight set each old file may give up its
// room before its new one is written; otherwise each needs room beside the
// old.
bool RoomToInstall(const UPDT_BOOT_IMAGE *table, int count, bool tight) {
  int64_t room = UPDTRoomFree(kBootMount);
  for (int i = 0; i <= count && room >= 0; ++i) {
    bool list = i == count;
    const char *name = list ? kChecksumList : table[i].packageName;
    if (!list && (table[i].in_package != 1 || strcmp(table[i].bootName, kChecksumList) == 0)) {
      continue;
    }
    char target[4096];
    struct stat st;
    if (!Join(target, kBootMount, name)) return false;
    int64_t held = UPDTRoomHeld(target);
    if (!list && RemovedFromBoot(table[i])) {
      room += held;
      continue;
    }
    int64_t need = list                        ? kListRoom
                   : stat(name, &st) == 0      ? UPDTRoomNeeded(kBootMount, st.st_size)
                                               : -1;
    bool fits = need >= 0 && (tight ? room + held >= need : room >= need);
    if (!fits) {
      ZEM_LOG(LOG_ERR, "no room on the boot partition for [%s]", name);
      return false;
    }
    room += held - need;
  }
  return room >= 0;
}

// What cut runs left takes room the set needs: the temporary and second-link
// names of the updater's own replacements, and copies (whole or cut short)
// of the package's files or of the files the partition still names, which
// the file-system check kept without a name (a copy cut short leaves for the
// volume).
void RemoveWhatCutRunsLeft(const UPDT_BOOT_IMAGE *table, int count) {
  std::vector<std::string> paths;
  char path[4096];
  char packageDir[64];
  // The package's copies are read in the folder the run entered, not at its
  // path: what a copy matches is removed, so nobody may choose what it reads.
  const char *package =
      UPDTPackageDirFor(gUpdtSettings.szPackageDir, packageDir, sizeof packageDir);
  UPDTRemoveLeftovers(kBootMount, kChecksumList);
  for (int i = 0; i < count; ++i) {
    if (table[i].in_package != 1) continue;
    UPDTRemoveLeftovers(kBootMount, table[i].packageName);
    for (const char *dir : {package, kBootMount}) {
      if (Join(path, dir, table[i].packageName)) paths.emplace_back(path);
    }
  }
  UPDTRemoveLostCopiesOf(kBootMount, paths, gUpdtSettings.szVolume);
}

// The backup of this partition's old files and the state vouching for it
// stand: an image may then be replaced without room beside it. So may it in
// a group update whose backup would lie in memory, backed up or not: there
// each image is copied over its old file, never left without its name.
bool MayReplaceTight() {
  UPDT_BACKUP_STATE state{};
  return (UPDTStateRead(&state) == 1 && strcmp(state.szDevice, kBootDevice) == 0) ||
         UPDTGroupBackupInMemory() == 1;
}

int InstallRow(const UPDT_BOOT_IMAGE &row, int isSmallUpdate, bool tight, std::string *list) {
  bool remove = RemovedFromBoot(row);
  if (!remove && !isSmallUpdate) {
    std::string lines = LinesOf(row);
    if (lines.empty()) {
      ZEM_LOG(LOG_ERR, "Fail to get checksum. [%s]", row.packageName);
      return -1;
    }
    ZEM_LOG(LOG_ERR, "checksum generated by [%s]", row.packageName);
    *list += lines;
  }
  int r;
  if (remove) {
    ZEM_LOG(LOG_ERR, "file [%s/%s] is being removed", kBootMount, row.packageName);
    r = UPDTRemoveFileDurably(kBootMount, row.packageName);
  } else {
    ZEM_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.packageName, kBootMount);
    r = tight ? UPDTBootReplaceFile(row.packageName, kBootMount, row.packageName)
              : UPDTReplaceFile(row.packageName, kBootMount, row.packageName);
  }
  if (r != 0) {
    ZEM_LOG(LOG_ERR, "fail to install patch.");
    return -1;
  }
  ZEM_LOG(LOG_ERR, "file [%s/%s] process done.", kBootMount, row.packageName);
  return 0;
}

// Both version records must be readable before anything is written.
int CheckVersionRecords() {
  UPDT_SYS_INFO sys;
  UPDT_PATCH_INFO patch;
  int err = 0;
  if (UPDTGetSysInfo("/", &sys, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get sys (/) info");
    return err;
  }
  if (UPDTGetPatchInfo(gUpdtSettings.szPackageDir, &patch, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get patch (%s) info", gUpdtSettings.szPackageDir);
    return err;
  }
  return 0;
}

}  // namespace

extern "C" int ZARNBootInitPatch(UPDT_BOOT_IMAGE *pTable, int count) {
  for (int i = 0; i < count; ++i) {
    if (InitRow(pTable[i]) != 0) return -1;
  }
  return 0;
}

extern "C" int ZARNBootBackupPatch(UPDT_BOOT_IMAGE *pTable, int count) {
  const char *names[UPDT_BACKUP_ROWS];
  int required[UPDT_BACKUP_ROWS];
  int n = 0;
  for (int i = 0; i < count && n < UPDT_BACKUP_ROWS; ++i) {
    if (pTable[i].in_package != 1) continue;
    names[n] = OnPartition(pTable[i]);
    required[n++] = pTable[i].required;
  }
  return UPDTBootBackupTake(kBootDevice, names, required, n);
}

extern "C" int ZARNBootInstallPatch(UPDT_BOOT_IMAGE *pTable, int count, int isSmallUpdate) {
  int err = CheckVersionRecords();
  if (err != 0) return err;
  bool tight = MayReplaceTight();
  RemoveWhatCutRunsLeft(pTable, count);
  if (!RoomToInstall(pTable, count, tight)) {
    ZEM_LOG(LOG_ERR, "fail to install patch.");
    return -1;
  }
  std::string list;
  for (int i = 0; i < count; ++i) {
    const UPDT_BOOT_IMAGE &row = pTable[i];
    if (row.in_package != 1 || strcmp(row.bootName, kChecksumList) == 0) continue;
    if (InstallRow(row, isSmallUpdate, tight, &list) != 0) return -1;
  }
  if (!isSmallUpdate) {
    static const char kWhat[] = "replace /tmp/bootmnt/checksum.zarn";
    if (UPDTReplaceFileText(kBootMount, kChecksumList, list.data(), list.size()) != 0) {
      ZEM_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", kWhat, -1);
      return -1;
    }
    ZEM_LOG(LOG_ERR, "checksum file updated by [%s]", kWhat);
  }
  int ret = YLIBCExec("/bin/sync", nullptr, nullptr, nullptr, nullptr);
  if (ret != 0) {
    ZEM_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d", "/bin/sync", ret);
    return -1;
  }
  return 0;
}

extern "C" int ZARNBootRestorePatch(UPDT_BOOT_IMAGE *pTable, int count) {
  UPDT_BACKUP_STATE state{};
  if (UPDTStateRead(&state) != 1) {
    ZEM_LOG(LOG_ERR, "no whole backup to restore from");
    return -1;
  }
  // Only what the backup took can be put back: the rows it took, as one set.
  for (int i = 0; i < count; ++i) {
    const UPDT_BOOT_IMAGE &row = pTable[i];
    if (row.in_package != 1 || UPDTStateFind(&state, OnPartition(row)) == nullptr) {
      ZEM_LOG(LOG_ERR, "Skip restoring [%s]", OnPartition(row));
    }
  }
  return UPDTBootBackupRestoreSet(&state, kBootDevice) == UPDT_RESTORE_DONE ? 0 : -1;
}
