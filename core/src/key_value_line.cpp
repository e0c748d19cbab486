// Taking one key="value" line apart with the same token and trim rules as
// YLIBCFileLineKeyMatch, so readers, writers and section readers agree on
// which line holds which key.

#include "key_value_line.h"

#include <climits>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"

namespace zarncore {
namespace {

std::string Trimmed(char *text) {
  YLIBCStrTrimSpace(text, nullptr);
  return text;
}

}  // namespace

KeyValueLine ParseKeyValueLine(std::string_view line) {
  KeyValueLine kv;
  if (!line.empty() && (line[0] == ';' || line[0] == '#')) {
    kv.comment = true;
    return kv;
  }
  std::string copy(line);
  char *cursor = copy.data();
  char *key = YLIBCStrSep(&cursor, "=");
  if (key == nullptr) return kv;
  kv.hasKey = true;
  kv.key = Trimmed(key);
  if (cursor == nullptr) return kv;
  kv.keyEnd = static_cast<size_t>(cursor - 1 - copy.data());
  char *value = YLIBCStrSep(&cursor, "\n");
  if (value == nullptr) return kv;
  kv.hasValue = true;
  kv.value = Trimmed(value);
  return kv;
}

int DeliverValue(bool found, const std::string &value, char *buf, int size) {
  if (!found) {
    YLIBC_ERR_SET(YLIBC_ERR_KEY_NOT_FOUND);
    return 0;
  }
  long long needed = static_cast<long long>(value.size()) + 1;
  if (needed > INT_MAX || (buf != nullptr && needed > size)) {
    YLIBC_ERR_SET(YLIBC_ERR_NO_ROOM_VALUE);
    return -1;
  }
  if (buf != nullptr) memcpy(buf, value.c_str(), value.size() + 1);
  return static_cast<int>(needed);
}

FILE *OpenForReading(const char *file) {
  FILE *fp = fopen(file, "re");
  if (fp == nullptr) YLIBC_ERR_SET(YLIBC_ERR_OPEN);
  return fp;
}

}  // namespace zarncore
