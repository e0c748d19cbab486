// Whether this node holds the active role of its HA pair.

#include "ylibc_file.h"
#include "zarn_disk.h"

extern "C" ZARNCORE_API int ZARNHAIsActive(void) {
  return ZARNHAIsRunning() == 1 && YLIBCFileExist("/tmp/ha_role_active") == 1 ? 1 : 0;
}
