// Listing the section names of a key="value" file into a string list.

#include <string>

#include "key_value_line.h"
#include "line_reader.h"
#include "no_throw.h"
#include "section_line.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

// Longest section line taken, with its line end; a longer one ends the
// listing (callers have always had this limit).
constexpr size_t kMaxSectionLine = 1023;

int Enumerate(const char *file, YLIBSZLIST **pList) {
  zarncore::LineReader reader(zarncore::OpenForReading(file));
  if (!reader.IsOpen()) return -1;
  std::string name;
  std::string_view line;
  while (reader.Next(&line)) {
    if (!zarncore::SectionName(line, &name)) continue;
    if (line.size() > kMaxSectionLine) return -1;
    if (YLIBCSzListPush(pList, name.c_str()) < 0) return -1;
  }
  // A file read only in part would give a short list that looks complete.
  if (reader.Failed()) {
    YLIBC_ERR_SET(YLIBC_ERR_READ);
    return -1;
  }
  return (*pList)->nItem;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileEnumSection(const char *file, YLIBSZLIST **pList) {
  if (pList == nullptr || *pList == nullptr || file == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] { return Enumerate(file, pList); });
}
