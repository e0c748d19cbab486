#include "bounded_text.h"

#include <cstring>

// A size of 0 is refused with the negative ones: nothing fits in it, not
// even the terminating NUL, so the caller would read a text never ended.
bool BufferUsable(const char *buf, int size) { return buf != nullptr && size > 0; }

void CopyText(char *buf, int size, std::string_view text) {
  size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);
  size_t n = text.size() < static_cast<size_t>(size) ? text.size() : static_cast<size_t>(size) - 1;
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string LogSafe(std::string_view text) {
  std::string safe(text);
  for (char &c : safe) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return safe;
}
