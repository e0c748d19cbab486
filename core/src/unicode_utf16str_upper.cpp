// Upper-casing a UTF-16 text with the root locale into a heap block that is
// enlarged when the upper-cased text is longer (ß becomes SS, U+0390 three
// code units).

#include <cstdlib>

#include "unicode_icu.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace {

// A result that fills the buffer exactly has no terminating NUL and counts
// as not fitting.
bool NeedsMoreRoom(UErrorCode status) {
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCUnicodeUTF16StrUpper(const UChar *src, UChar **pDst,
                                                      int capacity) {
  if (pDst == nullptr || *pDst == nullptr || capacity <= 0 || src == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const zarncore::IcuCalls *icu = zarncore::Icu();
  if (icu == nullptr) return -1;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = icu->u_strToUpper(*pDst, capacity, src, -1, "", &status);
  if (NeedsMoreRoom(status)) {
    UChar *grown = static_cast<UChar *>(realloc(*pDst, (static_cast<size_t>(length) + 1) * sizeof(UChar)));
    if (grown == nullptr) {
      YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    *pDst = grown;
    status = U_ZERO_ERROR;
    length = icu->u_strToUpper(*pDst, length + 1, src, -1, "", &status);
  }
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    YLIBC_ERR_SET(YLIBC_ERR_UNICODE);
    return -1;
  }
  return length;
}
