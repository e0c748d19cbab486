// Whether a service starts at boot, stays off, or is paused, from its
// "auto_start" and "pause" values. Both are read into six bytes, so longer
// values are judged by their first five characters.

#include <strings.h>

#include "servicecfg_internal.h"
#include "ylibc_error.h"

extern "C" ZARNCORE_API int YLIBServicecfgServiceRunkeyGet(const char *szServ, int *pRunKey) {
  if (szServ == nullptr || pRunKey == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char autoStart[6] = "";
  char pause[6] = "";
  if (YLIBServicecfgStringValueGet(szServ, "auto_start", autoStart, sizeof autoStart) != 1 ||
      YLIBServicecfgStringValueGet(szServ, "pause", pause, sizeof pause) < 0) {
    return -1;
  }
  if (strcasecmp(autoStart, "yes") == 0) {
    *pRunKey = strcasecmp(pause, "yes") == 0 ? YLIB_SERVICE_RUNKEY_PAUSE : YLIB_SERVICE_RUNKEY_START;
  } else if (strcasecmp(autoStart, "no") == 0) {
    *pRunKey = YLIB_SERVICE_RUNKEY_STOP;
  } else if (strcasecmp(autoStart, "pause") == 0) {
    *pRunKey = YLIB_SERVICE_RUNKEY_PAUSE;
  } else {
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  return 0;
}
