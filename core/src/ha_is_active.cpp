// Whether this node holds the active role of its HA pair.

#include "ha_marker.h"
#include "zarn_disk.h"

extern "C" ZARNCORE_API int ZARNHAIsActive(void) {
  return ZARNHAIsRunning() == 1 && HAMarkerPresent("/tmp/ha_role_active") ? 1 : 0;
}
