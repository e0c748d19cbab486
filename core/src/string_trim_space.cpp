// Token and trim helpers of the key="value" format.

#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

// Blanks for trimming: not vertical tab or form feed, which some files keep
// as part of a value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" ZARNCORE_API char *YLIBCStrSep(char **cursor, const char *delims) {
  if (cursor == nullptr || *cursor == nullptr || delims == nullptr) return nullptr;
  while (*cursor != nullptr) {
    char *token = strsep(cursor, delims);
    if (token != nullptr && *token != '\0') return token;
  }
  return nullptr;
}

extern "C" ZARNCORE_API int YLIBCStrTrimSpace(char *src, char *dst) {
  if (src == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  size_t length = strlen(src);
  // A destination inside the text after its first byte would overwrite what
  // is still to be copied.
  if (dst != nullptr && dst > src && dst <= src + length) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (dst == nullptr) dst = src;
  const char *begin = src;
  const char *end = src + length;
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
    ++begin;
    --end;
  }
  size_t kept = static_cast<size_t>(end - begin);
  memmove(dst, begin, kept);
  dst[kept] = '\0';
  return static_cast<int>(kept);
}
