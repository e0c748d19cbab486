// Comparing two UTF-8 texts without regard to case: both are upper-cased
// and then collated with the root locale, so accents still count.

#include "unicode_buffer.h"
#include "unicode_icu.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace {

zarncore::UCharBuffer UpperUtf16(const char *text) {
  int length = 0;
  zarncore::UCharBuffer utf16 = zarncore::Utf8ToUtf16(text, &length);
  if (utf16 == nullptr) return nullptr;
  int upperLength = 0;
  return zarncore::UpperCopy(utf16.get(), length, &upperLength);
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -2;
  }
  UCollator *collator = YLIBCUnicodeOpenCollator();
  if (collator == nullptr) return -2;
  zarncore::UCharBuffer upperA = UpperUtf16(a);
  if (upperA == nullptr) return -2;
  zarncore::UCharBuffer upperB = UpperUtf16(b);
  if (upperB == nullptr) return -2;
  // A collator exists only once ICU is loaded.
  switch (zarncore::Icu()->ucol_strcoll(collator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      return 0;
  }
}
