// Reading the value of one key from a key="value" file.
//
// The value is held aside until the whole answer is known, so a refused call
// (no room, read error) never leaves a partial result in the caller's buffer.

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "key_value_line.h"
#include "line_reader.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

extern "C" ZARNCORE_API int YLIBCFileGetKeyValue(const char *file, const char *key, char *buf,
                                                 int size, int flags) {
  if (flags < 0 || file == nullptr || key == nullptr || (buf == nullptr && size != 0)) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  zarncore::LineReader reader(fopen(file, "re"));
  if (!reader.IsOpen()) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return -1;
  }
  bool found = false;
  std::string value;
  std::string_view line;
  while (reader.Next(&line)) {
    zarncore::KeyValueLine kv = zarncore::ParseKeyValueLine(line);
    if (!zarncore::MatchesKey(kv, key)) continue;
    if (kv.hasValue) {
      found = true;
      value = std::move(kv.value);
    }
    if ((flags & YLIBC_KEY_VALUE_LAST_MATCH) == 0) break;
  }
  if (reader.Failed()) {
    YLIBC_ERR_SET(YLIBC_ERR_READ);
    return -1;
  }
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
