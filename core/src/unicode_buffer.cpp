// UTF-8 to UTF-16 conversion and upper-cased copies into heap buffers.

#include "unicode_buffer.h"

#include <climits>
#include <cstring>

#include "unicode_icu.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace zarncore {
namespace {

// Counts above INT_MAX get no buffer, because ICU takes them as int32_t; a failed malloc also
// gives null.
UCharBuffer Allocate(long long units) {
  if (units > INT_MAX) return nullptr;
  return UCharBuffer(static_cast<UChar *>(malloc(static_cast<size_t>(units) * sizeof(UChar))));
}

}  // namespace

UCharBuffer Utf8ToUtf16(const char *text, int *length) {
  const IcuCalls *icu = Icu();
  if (icu == nullptr) return nullptr;
  // Each UTF-8 byte gives at most one UTF-16 unit, so 2·n + 1 is ample: "abc" gets 7 units.
  long long capacity = 2LL * static_cast<long long>(strlen(text)) + 1;
  UCharBuffer buffer = Allocate(capacity);
  if (buffer == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu->u_strFromUTF8(buffer.get(), static_cast<int32_t>(capacity), length, text, -1, &status);
  if (U_FAILURE(status)) {
    YLIBC_ERR_SET(YLIBC_ERR_UNICODE);
    return nullptr;
  }
  return buffer;
}

UCharBuffer UpperCopy(const UChar *text, int length, int *upperLength) {
  long long capacity = 2LL * length + 1;
  UCharBuffer buffer = Allocate(capacity);
  if (buffer == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The upper-caser may realloc the block and store its new address, so the pointer leaves the
  // unique_ptr for the call and is taken back after it, on failure as well, so that it is freed.
  UChar *raw = buffer.release();
  *upperLength = YLIBCUnicodeUTF16StrUpper(text, &raw, static_cast<int>(capacity));
  buffer.reset(raw);
  if (*upperLength < 0) return nullptr;
  return buffer;
}

}  // namespace zarncore
