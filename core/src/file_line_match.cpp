// Matching a text against a pattern: at its start, at its end (before its
// last newline), or anywhere, optionally ignoring case through full Unicode
// upper-casing. Each upper-cased copy is sized from its own upper-cased
// length: a text whose upper case is longer must be compared whole, not
// cut to nothing (an empty pattern would match every text).

#include <string>

#include "no_throw.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_unicode.h"

namespace {

bool Upper(const char *text, std::string *out) {
  int length = YLIBCUnicodeUTF8StrUpper(text, nullptr, 0);
  if (length < 0) return false;
  out->resize(static_cast<size_t>(length) + 1);
  if (YLIBCUnicodeUTF8StrUpper(text, out->data(), length + 1) != length) return false;
  out->resize(static_cast<size_t>(length));
  return true;
}

bool Matches(const std::string &text, const std::string &pattern, int flags) {
  if (flags & YLIBC_MATCH_PREFIX) return text.find(pattern) == 0;
  if (flags & YLIBC_MATCH_SUFFIX) {
    size_t newline = text.rfind('\n');
    size_t end = newline == std::string::npos ? text.size() : newline;
    return pattern.size() <= end && text.compare(end - pattern.size(), pattern.size(), pattern) == 0;
  }
  return text.find(pattern) != std::string::npos;
}

int Match(const char *text, const char *pattern, int flags) {
  std::string t, p;
  if (flags & YLIBC_MATCH_NOCASE) {
    if (!Upper(text, &t) || !Upper(pattern, &p)) return 0;
  } else {
    t = text;
    p = pattern;
  }
  return Matches(t, p, flags) ? 1 : 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileLineMatch(const char *text, const char *pattern, int flags) {
  if (pattern == nullptr || flags < 0 || text == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (text[0] == ';' || text[0] == '#') return 0;
  return zarncore::NoThrow(0, [&] { return Match(text, pattern, flags); });
}
