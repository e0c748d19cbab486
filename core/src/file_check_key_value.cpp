// Comparing the value of one key with an expected text, ignoring ASCII case.

#include <strings.h>

#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_log.h"

// Answers 1 on a case-insensitive match, and 0 on a mismatch, bad arguments or a read failure;
// only the error record tells those apart.
extern "C" ZARNCORE_API int YLIBCFileCheckKeyValue(const char *file, const char *key,
                                                   const char *expected, int whenAbsent) {
  if (file == nullptr || key == nullptr || expected == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char value[512] = {0};
  int rc = YLIBCFileGetKeyValue(file, key, value, sizeof value, 0);
  // The reader's error record is kept and only logged at debug level.
  if (rc < 0) {
    YLIBC_LOG(LOG_DEBUG, "YLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, YLIBCErrGet(),
              YLIBCErrorGetFile(), YLIBCErrorGetLine());
    return 0;
  }
  // Zero from the reader means no value was found, so the caller's whenAbsent is answered.
  if (rc == 0) return whenAbsent;
  return strcasecmp(value, expected) == 0 ? 1 : 0;
}
