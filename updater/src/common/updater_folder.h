// Descriptors closed with their scope, and a folder opened once for a step:
// every name the step writes is taken inside the folder that was opened
// (updater_dir_files.h), whatever is renamed or linked at its path since.
#pragma once

#include <unistd.h>

#include "updater_dir_files.h"

namespace updater_folder {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

struct Folder : Fd {
  const char *path;
  explicit Folder(const char *dir) : Fd(UPDTDirOpen(dir)), path(dir) {}
  // A folder the caller opened (or -1), which dir names in the log.
  Folder(int opened, const char *dir) : Fd(opened), path(dir) {}
};

}  // namespace updater_folder
