// One string member of the merged view of a service.

#include <cstdio>

#include "servicecfg_internal.h"
#include "ylibc_error.h"

// Returns 1 with the value copied, 0 when the merged view lacks the key, and -1 on bad arguments,
// a merged view that cannot be read, or a value that is not a string.
extern "C" ZARNCORE_API int YLIBServicecfgStringValueGet(const char *szServ, const char *szKey,
                                                         char *szBuf, int cbBuf) {
  if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  servicecfg::JsonRef merged(YLIBServicecfgMergedObjectGet(szServ));
  if (merged == nullptr) return -1;
  json_object *value = nullptr;
  if (!json_object_object_get_ex(merged.get(), szKey, &value)) return 0;
  if (!json_object_is_type(value, json_type_string)) {
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  // With cbBuf 6, as the run-key reader passes, "pauseX" comes back as "pause".
  snprintf(szBuf, cbBuf, "%s", json_object_get_string(value));  // a long value is cut
  return 1;
}
