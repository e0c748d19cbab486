// What is mounted at given mount points, and how full each one is.

#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>

#include "mount_table.h"
#include "ylibc_error.h"
#include "ylibc_fs_info.h"
#include "ylibc_log.h"

namespace {

struct NamedType {
  const char *name;
  int code;
};

// The mount type name decides first: several of these share a magic number
// with others (every FUSE mount, ext4 with ext2 and ext3).
const NamedType kTypeByName[] = {
    {"ext4", FS_TYPE_EXT4},          {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS}, {"fuse.zarnrvltvfs", FS_TYPE_ZARNRVLTVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},  {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicType {
  uint32_t magic;
  int code;
};

const MagicType kTypeByMagic[] = {
    {0x4D44, FS_TYPE_FAT},         {0xEF53, FS_TYPE_EXT3},       {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},   {0x5346544E, FS_TYPE_NTFS},   {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},     {0x9660, FS_TYPE_ISO9660},    {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},   {0x61756673, FS_TYPE_AUFS},   {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

constexpr int kUntyped = -1;

int TypeByName(const char *type) {
  for (const NamedType &row : kTypeByName) {
    if (strcmp(type, row.name) == 0) return row.code;
  }
  return kUntyped;
}

int TypeByMagic(uint32_t magic) {
  for (const MagicType &row : kTypeByMagic) {
    if (row.magic == magic) return row.code;
  }
  return kUntyped;
}

void CopyBounded(char (&out)[256], const char *text) {
  size_t n = strnlen(text, sizeof out - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// The list item naming this mount point, searched from where the last match
// stood, so that a list in mount-table order is matched in one pass.
int FindItem(const YLIBSZLIST *list, const char *mountPoint, int *search) {
  for (int tried = 0; tried < list->nItem; ++tried) {
    if (strcmp(list->item[*search], mountPoint) == 0) return *search;
    *search = (*search + 1) % list->nItem;
  }
  return -1;
}

// Fills the record of one entry; false when it cannot be measured or typed.
bool Measure(FS_INFO *info, const char *mountPoint, const struct mntent &entry) {
  CopyBounded(info->szMountPoint, mountPoint);
  CopyBounded(info->szDevice, entry.mnt_fsname);
  bool readOnly = zarncore::OptionsBeginWith(entry, "ro") || strstr(entry.mnt_opts, "corrupt");
  info->access = readOnly ? FS_ACCESS_RO : FS_ACCESS_RW;
  struct statfs st;
  if (statfs(mountPoint, &st) != 0) {
    YLIBC_LOG(LOG_ERR, "Failed to statfs %s", mountPoint);
    return false;
  }
  uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
  info->cbAvail = blockSize * st.f_bavail;
  info->cbTotal = blockSize * st.f_blocks;
  info->cInodeFree = st.f_ffree;
  info->cInodeTotal = st.f_files;
  int type = TypeByName(entry.mnt_type);
  if (type == kUntyped) type = TypeByMagic(static_cast<uint32_t>(st.f_type));
  info->fsType = type;
  return type != kUntyped;
}

void FreeSlots(FS_INFO **slots, int count) {
  for (int i = 0; i < count; ++i) FSInfoFree(slots[i]);
  free(slots);
}

}  // namespace

extern "C" ZARNCORE_API void FSInfoFree(FS_INFO *pFSInfo) { free(pFSInfo); }

extern "C" ZARNCORE_API int FSInfoGetAll(YLIBSZLIST *pList, FS_INFO ***prgpFSInfo) {
  if (prgpFSInfo != nullptr) *prgpFSInfo = nullptr;
  if (pList == nullptr || prgpFSInfo == nullptr) {
    YLIBC_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
    return -1;
  }
  zarncore::MountTable table;
  if (!table.IsOpen()) {
    YLIBC_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  int count = pList->nItem;
  // One slot at least, so that an empty list still gets an array back.
  FS_INFO **slots = static_cast<FS_INFO **>(calloc(count > 0 ? count : 1, sizeof *slots));
  if (slots == nullptr) {
    YLIBC_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  int search = 0;
  while (const struct mntent *entry = table.Next()) {
    if (zarncore::IsAufs(*entry)) continue;
    int i = FindItem(pList, entry->mnt_dir, &search);
    if (i < 0) continue;
    FS_INFO *info = static_cast<FS_INFO *>(calloc(1, sizeof *info));
    if (info == nullptr) {
      YLIBC_LOG(LOG_ERR, "Failed to calloc for %s", entry->mnt_dir);
      YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
      FreeSlots(slots, count);
      return -1;
    }
    // A mount point mounted over again: the last entry is the one in force.
    FSInfoFree(slots[i]);
    slots[i] = nullptr;
    if (Measure(info, pList->item[i], *entry)) {
      slots[i] = info;
    } else {
      FSInfoFree(info);
    }
  }
  int filled = 0;
  for (int i = 0; i < count; ++i) filled += slots[i] != nullptr;
  *prgpFSInfo = slots;
  return filled;
}

extern "C" ZARNCORE_API int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo) {
  if (szMountPoint == nullptr || ppFSInfo == nullptr) {
    YLIBC_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  YLIBSZLIST *list = YLIBCSzListAlloc(1024);
  if (list == nullptr) return -1;
  if (YLIBCSzListPush(&list, szMountPoint) < 0) {
    YLIBCSzListFree(list);
    return -1;
  }
  FS_INFO **slots = nullptr;
  int result = FSInfoGetAll(list, &slots);
  YLIBCSzListFree(list);
  if (slots == nullptr) {
    YLIBC_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
    return result;
  }
  *ppFSInfo = slots[0];
  free(slots);
  return result;
}
