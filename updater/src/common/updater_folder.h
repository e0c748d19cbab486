// A folder opened once for a step: every name the step writes is taken
// inside the folder that was opened (updater_dir_files.h), whatever is
// renamed or linked at its path since. Closed with its scope.
#pragma once

#include "updater_dir_files.h"
#include "updater_io.h"

namespace updater_folder {

using Fd = updater_io::Fd;

struct Folder : Fd {
  const char *path;
  explicit Folder(const char *dir) : Fd(UPDTDirOpen(dir)), path(dir) {}
  // A folder the caller opened (or -1), which dir names in the log.
  Folder(int opened, const char *dir) : Fd(opened), path(dir) {}
};

}  // namespace updater_folder
