// Frames as one readable line, for the command-line tool and test messages.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "hostpeer/host_peer.h"

namespace hostpeer {
namespace {

constexpr size_t kShown = 200;  // longer data is cut with "..."

std::string Quoted(const uint8_t* data, size_t len) {
  // Dropping the closing NUL before the length test means a text such as "ok\0" (len 3) prints as
  // "ok", and a 201-byte text with its NUL prints whole.
  if (len > 0 && data[len - 1] == '\0') --len;  // a text's closing NUL
  std::string out = "\"";
  for (size_t i = 0; i < len && i < kShown; ++i) {
    uint8_t c = data[i];
    // Quote and backslash are escaped too, so the quoted data stays unambiguous; each other byte
    // becomes \xNN.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  out += "\"";
  if (len > kShown) out += "...";
  return out;
}

}  // namespace

std::string Describe(const VMCommMessage& f) {
  char head[256];
  bool request = f.isRequest != 0;
  uint32_t len = request ? f.dataInLen : f.dataOutLen;
  // The length fields can claim more than dataBuf holds, for example a Reply's false dataOutLen;
  // clamping keeps Quoted inside the buffer, while the header still prints the claimed length.
  size_t shown = len < sizeof f.dataBuf ? len : sizeof f.dataBuf;
  if (request) {
    snprintf(head, sizeof head, "mtype=%" PRId64 " cmd=%u ver=%u need=%u in=%u data=", f.mtype,
             f.command, f.cmdVersion, f.needResponse, f.dataInLen);
  } else {
    snprintf(head, sizeof head, "mtype=%" PRId64 " cmd=%u ver=%u err=%d success=%u out=%u data=",
             f.mtype, f.command, f.cmdVersion, f.errCode, f.isSuccess, f.dataOutLen);
  }
  return head + Quoted(f.dataBuf, shown);
}

}  // namespace hostpeer
