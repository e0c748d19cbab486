// One line of a key="value" file, taken apart the way every reader of the
// format sees it: leading '=' skipped, the key up to the next '=', both key
// and value trimmed of blanks and one pair of enclosing double quotes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zarncore {

struct KeyValueLine {
  bool comment = false;         // first byte ';' or '#': never a key line
  bool hasKey = false;          // some key text was found
  std::string key;              // trimmed key text
  size_t keyEnd = std::string_view::npos;  // offset of the '=' ending the key text
  bool hasValue = false;        // something followed that '=' before the line end
  std::string value;            // trimmed value
};

KeyValueLine ParseKeyValueLine(std::string_view line);

// Whether a parsed line is a key line for key.
inline bool MatchesKey(const KeyValueLine &kv, const char *key) {
  return !kv.comment && kv.hasKey && kv.key == key;
}

// The answer of a single-value reader: the value with its NUL copied to buf
// and its length + 1 returned; 0 with 0x2000 when absent; -1 with 0x0100
// when it does not fit (buf untouched). A null buf with size 0 asks only for
// the length.
int DeliverValue(bool found, const std::string &value, char *buf, int size);

// Opens file for a reader; null with 0x0900 recorded.
FILE *OpenForReading(const char *file);

}  // namespace zarncore
