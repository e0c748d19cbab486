// Reading the keys of one section of a key="value" file: the lines after a
// header "[name]" up to the next header. A key standing twice is taken from
// its first line, as the single-key reader does.

#include <string>

#include "key_value_line.h"
#include "line_reader.h"
#include "no_throw.h"
#include "section_line.h"
#include "sz_hash_internal.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

// Calls take(kv) for every key line with a value inside the section, until
// take returns false. -1 on failure (recorded), else 0.
template <typename Take>
int ForEachKeyOfSection(const char *file, const char *section, Take take) {
  zarncore::LineReader reader(zarncore::OpenForReading(file));
  if (!reader.IsOpen()) return -1;
  bool inside = false;
  std::string name;
  std::string_view line;
  while (reader.Next(&line)) {
    if (zarncore::SectionName(line, &name)) {
      inside = name == section;
      continue;
    }
    if (!inside) continue;
    zarncore::KeyValueLine kv = zarncore::ParseKeyValueLine(line);
    if (kv.comment || !kv.hasKey || !kv.hasValue) continue;
    int more = take(kv);
    if (more < 0) return -1;
    if (more == 0) break;
  }
  if (reader.Failed()) {
    YLIBC_ERR_SET(YLIBC_ERR_READ);
    return -1;
  }
  return 0;
}

int GetValue(const char *file, const char *section, const char *key, char *buf, int size) {
  bool found = false;
  std::string value;
  int rc = ForEachKeyOfSection(file, section, [&](zarncore::KeyValueLine &kv) {
    if (kv.key != key) return 1;
    found = true;
    value = std::move(kv.value);
    return 0;
  });
  if (rc < 0) return -1;
  rc = zarncore::DeliverValue(found, value, buf, size);
  if (rc == 0 && size > 0) *buf = '\0';
  return rc;
}

int GetAll(const char *file, const char *section, YLIBSZHASH *hash) {
  int count = 0;
  int rc = ForEachKeyOfSection(file, section, [&](zarncore::KeyValueLine &kv) {
    int added = zarncore::HashPutFirst(hash, kv.key, kv.value);
    if (added < 0) {
      YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    count += added;
    return 1;
  });
  return rc < 0 ? -1 : count;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileGetSectionValue(const char *file, const char *section,
                                                     const char *key, char *buf, int size) {
  if (file == nullptr || section == nullptr || key == nullptr || (buf == nullptr && size != 0) ||
      size < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] { return GetValue(file, section, key, buf, size); });
}

extern "C" ZARNCORE_API int YLIBCFileGetSection(const char *file, const char *section,
                                                YLIBSZHASH **pHash) {
  if (file == nullptr || section == nullptr || pHash == nullptr || *pHash == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] { return GetAll(file, section, *pHash); });
}
