// Reading the kernel's mount table, one entry at a time.
#pragma once

#include <mntent.h>

#include <cstring>

namespace zarncore {

class MountTable {
 public:
  MountTable() : fp_(setmntent("/proc/mounts", "r")) {}
  MountTable(const MountTable &) = delete;
  MountTable &operator=(const MountTable &) = delete;
  ~MountTable() {
    if (fp_ != nullptr) endmntent(fp_);
  }

  bool IsOpen() const { return fp_ != nullptr; }

  // The next entry (valid until the next call), or NULL at the end. A line
  // longer than the buffer is cut by the reader.
  const struct mntent *Next() { return getmntent_r(fp_, &entry_, line_, sizeof line_); }

 private:
  FILE *fp_;
  struct mntent entry_ = {};
  char line_[4096];
};

// Stacked branch mounts show every volume again; they are never reported.
inline bool IsAufs(const struct mntent &entry) { return strcmp(entry.mnt_type, "aufs") == 0; }

inline bool OptionsBeginWith(const struct mntent &entry, const char *prefix) {
  return strncmp(entry.mnt_opts, prefix, strlen(prefix)) == 0;
}

}  // namespace zarncore
