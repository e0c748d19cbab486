// Upper-casing a UTF-8 text into a caller's buffer. The length of the
// upper-cased text is returned even when it does not fit, so a caller can
// ask with a size of 0 first and then size its buffer.

#include <climits>
#include <cstring>

#include "unicode_buffer.h"
#include "unicode_icu.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace {

using zarncore::FreeDeleter;

// The UTF-8 form of an upper-cased UTF-16 text, in a buffer of 6·k + 1 bytes.
std::unique_ptr<char, FreeDeleter> ToUtf8(const UChar *text, int length, int *utf8Length) {
  const zarncore::IcuCalls *icu = zarncore::Icu();
  if (icu == nullptr) return nullptr;
  long long capacity = 6LL * length + 1;
  std::unique_ptr<char, FreeDeleter> out(
      capacity > INT_MAX ? nullptr : static_cast<char *>(malloc(static_cast<size_t>(capacity))));
  if (out == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu->u_strToUTF8(out.get(), static_cast<int32_t>(capacity), utf8Length, text, -1, &status);
  if (U_FAILURE(status)) {
    YLIBC_ERR_SET(YLIBC_ERR_UNICODE);
    return nullptr;
  }
  return out;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCUnicodeUTF8StrUpper(const char *src, char *dst, int size) {
  if (src == nullptr || size < 0 || (size > 0 && dst == nullptr)) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*src == '\0') {
    if (size > 0) *dst = '\0';
    return 0;
  }
  int length = 0;
  zarncore::UCharBuffer utf16 = zarncore::Utf8ToUtf16(src, &length);
  if (utf16 == nullptr) return -1;
  int upperLength = 0;
  zarncore::UCharBuffer upper = zarncore::UpperCopy(utf16.get(), length, &upperLength);
  if (upper == nullptr) return -1;
  int utf8Length = 0;
  std::unique_ptr<char, FreeDeleter> utf8 = ToUtf8(upper.get(), upperLength, &utf8Length);
  if (utf8 == nullptr) return -1;
  if (size > 0) {
    if (utf8Length >= size) {
      *dst = '\0';
    } else {
      memcpy(dst, utf8.get(), static_cast<size_t>(utf8Length) + 1);
    }
  }
  return utf8Length;
}
