// Whether a service starts at boot (paused services count as enabled).

#include "servicecfg_internal.h"
#include "ylibc_error.h"

extern "C" ZARNCORE_API int YLIBServiceIsEnabled(const char *szServ) {
  if (szServ == nullptr) {
    SERVICECFG_LOG_BAD_ARG("((void *)0) != szServ");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  int runKey = 0;
  if (YLIBServicecfgServiceRunkeyGet(szServ, &runKey) != 0) return 0;
  return runKey == YLIB_SERVICE_RUNKEY_START || runKey == YLIB_SERVICE_RUNKEY_PAUSE ? 1 : 0;
}
