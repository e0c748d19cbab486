// The field splitter and helpers shared by the checksum-list modules.

#include "checksum_line.h"

#include <cstdlib>
#include <cstring>

#include "ylibc_error.h"

namespace zarncore {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\0' || c == '\n'; }

}  // namespace

// Skips spaces and tabs, then copies until a blank or line end; out[limit] takes the terminator,
// so out needs limit + 1 bytes. With limit 3, "12345 7" gives "123", and the next call gives "45".
bool ChecksumFields::Next(char *out, size_t limit) {
  while (IsBlank(*at_)) ++at_;
  if (IsLineEnd(*at_)) return false;
  size_t n = 0;
  while (n < limit && !IsBlank(*at_) && !IsLineEnd(*at_)) out[n++] = *at_++;
  out[n] = '\0';
  return true;
}

// Text without leading digits reads as 0.
int64_t ChecksumNumber(const char *field) { return strtoll(field, nullptr, 10); }

int ChecksumReferenceCompare(const char *reference, const char *checksum, const char *size) {
  ChecksumFields fields(reference);
  char tool[kChecksumNumberMax + 1];
  char toolSize[kChecksumNumberMax + 1];
  // A reference line with fewer than two fields never matches.
  if (!fields.Next(tool, kChecksumNumberMax) || !fields.Next(toolSize, kChecksumNumberMax)) {
    return YLIBC_ERR_CHECKSUM;
  }
  return strcmp(tool, checksum) == 0 && strcmp(toolSize, size) == 0 ? 0 : YLIBC_ERR_CHECKSUM;
}

}  // namespace zarncore
