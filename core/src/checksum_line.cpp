// The field splitter and helpers shared by the checksum-list modules.

#include "checksum_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace zarncore {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\0' || c == '\n'; }

}  // namespace

bool ChecksumFields::Next(char *out, size_t limit) {
  while (IsBlank(*at_)) ++at_;
  if (IsLineEnd(*at_)) return false;
  size_t n = 0;
  while (n < limit && !IsBlank(*at_) && !IsLineEnd(*at_)) out[n++] = *at_++;
  out[n] = '\0';
  return true;
}

int64_t ChecksumNumber(const char *field) { return strtoll(field, nullptr, 10); }

FILE *ChecksumTmpOpen(bool forWriting) {
  int flags = O_NOFOLLOW | O_CLOEXEC | (forWriting ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
  int fd = open(kChecksumTmpPath, flags, 0644);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, forWriting ? "w" : "r");
  if (fp == nullptr) close(fd);
  return fp;
}

}  // namespace zarncore
