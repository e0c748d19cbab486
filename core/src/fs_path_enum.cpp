// Listing mount points, optionally by prefix and by read-only or read-write state.

#include <cstring>

#include "mount_table.h"
#include "ylibc_fs_info.h"
#include "ylibc_log.h"

namespace {

// A null filter accepts every entry. The prefix is a plain byte prefix, so "/vol" also takes
// "/volume1". Zero flags accept any state; otherwise the entry passes when the "ro" or "rw" test
// of any set flag holds.
bool Accepted(const FS_PATH_FILTER *filter, const struct mntent &entry) {
  if (filter == nullptr) return true;
  const char *prefix = filter->szPrefix;
  if (prefix != nullptr && strncmp(entry.mnt_dir, prefix, strlen(prefix)) != 0) return false;
  if (filter->flags == 0) return true;
  return ((filter->flags & FS_PATH_FILTER_RO) && zarncore::OptionsBeginWith(entry, "ro")) ||
         ((filter->flags & FS_PATH_FILTER_RW) && zarncore::OptionsBeginWith(entry, "rw"));
}

}  // namespace

extern "C" ZARNCORE_API int ZARNFSPathEnum(FS_PATH_FILTER *pFilter, YLIBSZLIST **ppList) {
  // The caller's list must already exist; mount points are pushed onto it.
  if (ppList == nullptr || *ppList == nullptr) {
    YLIBC_LOG(LOG_DEBUG, "bad parameter");
    return -1;
  }
  zarncore::MountTable table;
  if (!table.IsOpen()) {
    YLIBC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  while (const struct mntent *entry = table.Next()) {
    if (zarncore::IsAufs(*entry) || !Accepted(pFilter, *entry)) continue;
    // There is no duplicate check, so a path mounted twice is pushed twice.
    YLIBCSzListPush(ppList, entry->mnt_dir);
  }
  return 0;
}
