/*
 * Reads four keys of the version file one at a time into fixed buffers and joins them into one
 * line; the first key that fails stops the read and names itself in *failedKey. ZemErrorFile hands
 * on the core library's error file, with "" in place of null.
 */
#include "os_version.h"

#include <cstdio>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {
constexpr const char *kVersionFile = "/etc.defaults/VERSION";
}

int ZemOsVersionText(char *text, size_t size, const char **failedKey) {
  char build[64] = {0}, major[16] = {0}, minor[16] = {0}, smallfix[16] = {0};
  struct Field {
    const char *key;
    char *buf;
    int size;
  } fields[] = {{"buildnumber", build, sizeof build},
                {"majorversion", major, sizeof major},
                {"minorversion", minor, sizeof minor},
                {"smallfixnumber", smallfix, sizeof smallfix}};
  for (const Field &f : fields) {
    if (YLIBCFileGetKeyValue(kVersionFile, f.key, f.buf, f.size, 0) < 0) {
      *failedKey = f.key;
      return -1;
    }
  }
  memset(text, 0, size);
  // A key the file lacks leaves its zeroed buffer empty, so an empty and a "0" small-fix both give
  // the short form, e.g. major 7, minor 2, build 100 give "ZEM 7.2-100".
  if (smallfix[0] == '\0' || strcmp(smallfix, "0") == 0) {
    snprintf(text, size, "ZEM %s.%s-%s", major, minor, build);
  } else {
    snprintf(text, size, "ZEM %s.%s-%s Update %s", major, minor, build, smallfix);
  }
  return 0;
}

const char *ZemErrorFile() {
  const char *file = YLIBCErrorGetFile();
  return file != nullptr ? file : "";
}
