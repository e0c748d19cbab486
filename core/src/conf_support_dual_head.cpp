// Whether the platform supports two heads. The answer is kept for the rest
// of the boot in a marker under "/tmp", so later processes need not read the
// platform file. "/tmp" is world-writable: the markers are created with
// O_CREAT|O_EXCL|O_NOFOLLOW (YLIBCFileTouch), so a link planted at a
// marker's name is never followed to create its target.

#include <unistd.h>

#include "ylibc_file.h"
#include "ylibc_log.h"
#include "ylibc_probe.h"

namespace {

constexpr char kDualHead[] = "/tmp/.dualhead";
constexpr char kNotDualHead[] = "/tmp/.not.dualhead";

int Decide() {
  if (access(kDualHead, F_OK) == 0) return 1;
  if (access(kNotDualHead, F_OK) == 0) return 0;
  int answer =
      YLIBCFileCheckKeyValue("/etc.defaults/zarninfo.conf", "support_dual_head", "yes", 0) == 1;
  const char *marker = answer ? kDualHead : kNotDualHead;
  if (YLIBCFileTouch(marker) < 0) YLIBC_LOG(LOG_ERR, "Failed to touch '%s'", marker);
  return answer;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCSupportDualHead(void) {
  static const int answer = Decide();
  return answer;
}
