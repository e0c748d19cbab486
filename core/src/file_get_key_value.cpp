// Reading the value of one key from a key="value" file.
//
// The value is held aside until the whole answer is known, so a refused call
// (no room, read error) never leaves a partial result in the caller's buffer.

#include <string>

#include "key_value_line.h"
#include "line_reader.h"
#include "no_throw.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

int Read(const char *file, const char *key, char *buf, int size, int flags) {
  zarncore::LineReader reader(zarncore::OpenForReading(file));
  if (!reader.IsOpen()) return -1;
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
  return zarncore::DeliverValue(found, value, buf, size);
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileGetKeyValue(const char *file, const char *key, char *buf,
                                                 int size, int flags) {
  if (flags < 0 || file == nullptr || key == nullptr || (buf == nullptr && size != 0)) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] { return Read(file, key, buf, size, flags); });
}
