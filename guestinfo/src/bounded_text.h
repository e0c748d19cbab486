// Texts into caller buffers and into log lines.
#pragma once

#include <string>
#include <string_view>

// A caller's buffer can take a text only when it exists and has room for the
// NUL; a negative size would turn into a huge copy.
bool BufferUsable(const char *buf, int size);

// Copies text up to its first NUL, cut to size - 1 bytes, and terminates it.
// The buffer must be usable.
void CopyText(char *buf, int size, std::string_view text);

// Whether text holds a control character (below 0x20, or DEL). Identity
// texts end up in key="value" files and log lines, where a line break or an
// escape would forge a key or a line: such a text is no identity.
bool HasControl(std::string_view text);

// Text from outside made safe for a log line: every byte that is not
// printable ASCII becomes '?', so a host cannot forge lines or send escapes
// to a console.
std::string LogSafe(std::string_view text);
