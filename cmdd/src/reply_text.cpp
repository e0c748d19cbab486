/*
 * Formats handler answers into the fixed data area and escapes text for JSON strings. The whole
 * area is cleared before formatting, so every byte past the answer is zero.
 */
#include "reply_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cmdd {

void ReplyText(uint8_t *dataOut, int32_t *dataOutLen, const char *fmt, ...) {
  char *out = reinterpret_cast<char *>(dataOut);
  memset(out, 0, kReplyRoom);
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(out, kReplyRoom, fmt, args);
  va_end(args);
  // A format error is treated as an empty answer, which stores length 1.
  if (n < 0) n = 0;
  // A cut answer reports what is really there: the room, NUL included.
  *dataOutLen = static_cast<size_t>(n) < kReplyRoom ? n + 1 : static_cast<int32_t>(kReplyRoom);
}

std::string JsonEscape(const char *text) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", *p);
      out += buf;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

}  // namespace cmdd
