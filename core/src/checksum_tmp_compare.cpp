// Comparing an entry's checksum and size texts with a reference line kept in
// "/tmp/cksum.tmp". Anyone may put something at that path: only a regular
// file is read, never through a link, and a FIFO there cannot hold the
// caller up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "checksum_line.h"
#include "ylibc_checksum.h"
#include "ylibc_error.h"

namespace {

FILE *OpenReference() {
  int fd = open(zarncore::kChecksumTmpPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE *fp = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fp = fdopen(fd, "r");
  if (fp == nullptr) close(fd);
  return fp;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNChecksumTmpCompare(const char *szChecksum, const char *szSize) {
  if (szChecksum == nullptr || szSize == nullptr) return YLIBC_ERR_BAD_PARAMETERS;
  std::unique_ptr<FILE, decltype(&fclose)> tmp(OpenReference(), &fclose);
  if (tmp == nullptr) return YLIBC_ERR_OPEN;
  char line[zarncore::kChecksumLineMax + 1];
  if (fgets(line, sizeof line, tmp.get()) == nullptr) return YLIBC_ERR_CHECKSUM;
  return zarncore::ChecksumReferenceCompare(line, szChecksum, szSize);
}
