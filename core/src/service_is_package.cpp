// Whether a service belongs to an installed package: "is_package" must be
// exactly "yes".

#include <cstring>

#include "servicecfg_internal.h"
#include "ylibc_error.h"

extern "C" ZARNCORE_API int YLIBServiceIsPackage(const char *szServ) {
  if (szServ == nullptr) {
    SERVICECFG_LOG_BAD_ARG("((void *)0) != szServ");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char value[32] = "";
  return YLIBServicecfgStringValueGet(szServ, "is_package", value, sizeof value) == 1 &&
                 strcmp(value, "yes") == 0
             ? 1
             : 0;
}
