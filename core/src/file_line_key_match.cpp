// Line tests of the key="value" format: does a line hold a given key, and is
// it a section header.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"

extern "C" ZARNCORE_API int YLIBCFileLineKeyMatch(char *line, const char *key) {
  if (line == nullptr || key == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char *scratch = static_cast<char *>(malloc(strlen(line) + 1));
  if (scratch == nullptr) return 0;
  int match = 0;
  char *cursor = line;
  char *keyText = (line[0] == ';' || line[0] == '#') ? nullptr : YLIBCStrSep(&cursor, "=");
  if (keyText != nullptr && YLIBCStrTrimSpace(keyText, scratch) >= 0) {
    match = strcmp(scratch, key) == 0;
  }
  free(scratch);
  return match;
}

extern "C" ZARNCORE_API int YLIBCFileLineIsSection(const char *line, int len) {
  if (line == nullptr || len < 2 || line[0] != '[') return 0;
  for (int i = len - 1; i >= 1; --i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (!isspace(c)) return c == ']';
  }
  return 0;
}
