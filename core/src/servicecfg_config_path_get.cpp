// The file path of one configuration layer of a service.

#include <cstdio>
#include <cstring>

#include "servicecfg_internal.h"
#include "ylibc_error.h"

namespace {

const char *PathFormat(int type) {
  switch (type) {
    case YLIB_SERVICECFG_DEFINITION:
      return "/usr/zarn/etc/zarnservice.d/%s.cfg";
    case YLIB_SERVICECFG_OVERRIDE:
      return "/usr/zarn/etc/zarnservice.override/%s.cfg";
    case YLIB_SERVICECFG_RUNTIME:
      return "/run/zarnservice/service/%s.cfg";
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicecfgConfigPathGet(int type, const char *szServ, char *szBuf,
                                                        int cbBuf) {
  if (szServ == nullptr || szBuf == nullptr || cbBuf <= 0) {
    SERVICECFG_LOG_BAD_ARG(szServ == nullptr   ? "((void *)0) != szServ"
                           : szBuf == nullptr ? "((void *)0) != szBuf"
                                              : "0 < cbBuf");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A service name is a file name in the layer's folder: with "/" or ".."
  // it would name a file elsewhere, which a set then writes as root.
  if (strchr(szServ, '/') != nullptr || strstr(szServ, "..") != nullptr) {
    SERVICECFG_LOG_BAD_ARG("NULL == strchr(szServ, '/') && NULL == strstr(szServ, \"..\")");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *format = PathFormat(type);
  if (format == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A cut path would name another service's file, which a set then
  // overwrites: a name too long for the buffer is refused instead.
  if (snprintf(szBuf, cbBuf, format, szServ) >= cbBuf) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return 0;
}
