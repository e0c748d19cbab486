// Verifying a folder against its checksum list, the way the system always does.

#include "ylibc_checksum.h"
#include "ylibc_error.h"

extern "C" ZARNCORE_API int ZARNChecksumVerifyDir(const char *szFolder) {
  if (szFolder == nullptr || szFolder[0] == '\0') return YLIBC_ERR_EMPTY_PATH;
  return ZARNChecksumListVerify(szFolder, 0);
}
