// Whole-file replacement through a synced temporary file and rename.

#include "file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "ylibc_error.h"

namespace zarncore {

mode_t DefaultFileMode() {
  // umask can only be read by setting it; the library starts no threads.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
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
  return true;
}

}  // namespace zarncore
