// Whether this system is a node of an HA pair. Only the negative answer is
// kept, in a marker under "/tmp", so that a node joining a pair is seen as
// soon as its configuration says so.

#include "ha_marker.h"
#include "ylibc_file.h"
#include "zarn_disk.h"

extern "C" ZARNCORE_API int ZARNHAIsRunning(void) {
  if (HAMarkerPresent("/tmp/.ha.running")) return 1;
  if (HAMarkerPresent("/tmp/.ha.not.running")) return 0;
  if (YLIBCFileCheckKeyValue("/etc.defaults/zarninfo.conf", "support_ha", "yes", 0) == 1 &&
      YLIBCFileCheckKeyValue("/etc/zarninfo.conf", "runha", "yes", 0) == 1) {
    return 1;
  }
  HAMarkerMake("/tmp/.ha.not.running");
  return 0;
}
