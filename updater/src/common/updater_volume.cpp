// The volume's top folder decides who may rename or remove what root puts
// there. Where anyone but root may, a local user can take the staged
// archive and its checksum list aside once the run has ended and put their
// own at the names, and the next boot unpacks theirs as root: no care taken
// during the run holds until then, so the run changes nothing at all.

#include "updater_volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "updater_io.h"
#include "updater_settings.h"
#include "zem_log.h"

namespace {

// Who besides root may rename or remove root's entries in the folder, or
// nullptr when nobody may. Without the sticky bit, anyone who may write a
// folder may rename or remove every entry in it; its owner may in any case.
const char *OthersWhoMayRename(const struct stat &st) {
  if (st.st_uid != 0) return "its owner";
  if ((st.st_mode & S_ISVTX) != 0) return nullptr;
  if ((st.st_mode & S_IWOTH) != 0) return "anyone";
  if ((st.st_mode & S_IWGRP) != 0) return "its group";
  return nullptr;
}

}  // namespace

extern "C" int UPDTVolumeCheck(void) {
  const char *volume = gUpdtSettings.szVolume;
  updater_io::Fd fd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) return 0;
  const char *who = OthersWhoMayRename(st);
  if (who == nullptr) return 0;
  ZEM_LOG(LOG_ERR,
          "refused to update on %s (owner %u, mode %04o): %s may rename or remove root's files "
          "there; nothing is changed",
          volume, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), who);
  return -1;
}
