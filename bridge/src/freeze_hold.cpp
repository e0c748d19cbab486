#include "freeze_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace freeze_hold {

// One name only: where the kernel lets anyone hard-link what they can read,
// a reason file of an earlier freeze could be linked back into "/tmp".
bool IsRootsFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

int OpenLock() {
  int fd = open(kLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!IsRootsFile(fd)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool Held() {
  struct stat st;
  // Anything in the mark's place counts: only root can have put it there,
  // and mistaking a freeze for none is the one error that strands a guest.
  return lstat(kMarkPath, &st) == 0;
}

bool SetHeld() {
  int fd = open(kMarkPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool ClearHeld() { return unlink(kMarkPath) == 0 || errno == ENOENT; }

}  // namespace freeze_hold
