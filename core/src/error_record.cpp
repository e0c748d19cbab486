// The per-thread error record. It lives in thread-local storage: nobody
// allocates or frees it, a new thread starts zeroed, and a forked child
// inherits the forking thread's copy.

#include "ylibc_error.h"

namespace {
thread_local YLIBC_ERR_RECORD g_record = {0, nullptr, 0};
}

extern "C" {

ZARNCORE_API void YLIBCErrSet(int code, const char *file, int line) {
  g_record.code = code;
  g_record.file = file;
  g_record.line = line;
}

ZARNCORE_API int YLIBCErrGet(void) { return g_record.code; }

ZARNCORE_API const char *YLIBCErrorGetFile(void) { return g_record.file; }

ZARNCORE_API int YLIBCErrorGetLine(void) { return g_record.line; }

}  // extern "C"
