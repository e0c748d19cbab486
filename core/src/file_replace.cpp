// Whole-file replacement through a synced temporary file and rename.

#include "file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ylibc_error.h"

namespace zarncore {

namespace {

// The umask as the kernel reports it. Setting it to read it back would leave
// a moment in which a file made by another thread of the caller gets no
// mask at all. Without a readable report, group and others get nothing.
mode_t CurrentUmask() {
  mode_t mask = 077;
  FILE *fp = fopen("/proc/self/status", "re");
  if (fp == nullptr) return mask;
  char line[256];
  while (fgets(line, sizeof line, fp) != nullptr) {
    if (strncmp(line, "Umask:", 6) != 0) continue;
    char *end = nullptr;
    unsigned long value = strtoul(line + 6, &end, 8);
    if (end != line + 6 && value <= 0777) mask = static_cast<mode_t>(value);
    break;
  }
  fclose(fp);
  return mask;
}

}  // namespace

mode_t DefaultFileMode() { return 0666 & ~CurrentUmask(); }

bool SyncFolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  close(fd);
  return synced;
}

ReplacementFile::~ReplacementFile() {
  if (fp_ != nullptr) fclose(fp_);
  if (!temp_.empty() && !placed_) unlink(temp_.c_str());
}

bool ReplacementFile::Create(const char *target) {
  target_ = target;
  std::string name = target_ + ".XXXXXX";
  if (name.size() > PATH_MAX - 1) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return false;
  }
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return false;
  }
  temp_ = name;
  fp_ = fdopen(fd, "w");
  if (fp_ == nullptr) {
    close(fd);
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return false;
  }
  return true;
}

bool ReplacementFile::Commit(const struct stat *owner, mode_t mode) {
  int fd = fileno(fp_);
  bool ok = !ferror(fp_) && fflush(fp_) == 0 && fsync(fd) == 0 &&
            (owner == nullptr || fchown(fd, owner->st_uid, owner->st_gid) == 0) &&
            fchmod(fd, mode & 07777) == 0;
  bool closed = fclose(fp_) == 0;
  fp_ = nullptr;
  if (!ok || !closed) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return false;
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    YLIBC_ERR_SET(YLIBC_ERR_RENAME);
    return false;
  }
  placed_ = true;
  if (!SyncFolderOf(target_)) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return false;
  }
  return true;
}

}  // namespace zarncore
