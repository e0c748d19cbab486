#include "ha_marker.h"

#include <sys/stat.h>

bool HAMarkerPresent(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}
