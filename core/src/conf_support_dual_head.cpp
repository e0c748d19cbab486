// Whether the platform supports two heads. The answer is kept for the rest
// of the boot in a marker under "/tmp", so later processes need not read the
// platform file. "/tmp" is world-writable: a marker counts only when it is
// root's own regular file, and it is made afresh (what stood at its name
// moved aside), so nobody else can set or keep the answer.

#include "ha_marker.h"
#include "ylibc_file.h"
#include "ylibc_log.h"
#include "ylibc_probe.h"

namespace {

constexpr char kDualHead[] = "/tmp/.dualhead";
constexpr char kNotDualHead[] = "/tmp/.not.dualhead";

int Decide() {
  if (HAMarkerPresent(kDualHead)) return 1;
  if (HAMarkerPresent(kNotDualHead)) return 0;
  int answer =
      YLIBCFileCheckKeyValue("/etc.defaults/zarninfo.conf", "support_dual_head", "yes", 0) == 1;
  const char *marker = answer ? kDualHead : kNotDualHead;
  if (!HAMarkerMake(marker)) YLIBC_LOG(LOG_ERR, "Failed to touch '%s'", marker);
  return answer;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCSupportDualHead(void) {
  static const int answer = Decide();
  return answer;
}
