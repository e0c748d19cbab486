// A folder opened once for a step: every name the step writes is taken
// inside the folder that was opened (updater_dir_files.h), whatever is
// renamed or linked at its path since.
#pragma once

#include <unistd.h>

#include "updater_dir_files.h"

namespace updater_folder {

struct Folder {
  const char *path;
  int fd;
  explicit Folder(const char *dir) : path(dir), fd(UPDTDirOpen(dir)) {}
  ~Folder() {
    if (fd >= 0) close(fd);
  }
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
};

}  // namespace updater_folder
