/*
 * Checks and makes HA markers through the YLIBCOwn helpers, asking for mode 0644 and closing the
 * new descriptor at once.
 */
#include "ha_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ylibc_own.h"

bool HAMarkerPresent(const char *path) { return YLIBCOwnCheck(path, S_IFREG) == 1; }

bool HAMarkerMake(const char *path) {
  int fd = YLIBCOwnFileCreate(path, O_WRONLY, 0644);
  return fd >= 0 && close(fd) == 0;
}
