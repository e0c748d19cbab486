// Taking one key="value" line apart with the same token and trim rules as
// YLIBCFileLineKeyMatch, so readers, writers and section readers agree on
// which line holds which key.

#include "key_value_line.h"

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

}  // namespace zarncore
