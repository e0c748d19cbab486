// Comparing an entry's checksum and size texts with a reference line kept in
// "/tmp/cksum.tmp". Anyone may put something at that path: only root's own
// regular file is read, never through a link, and a FIFO there cannot hold
// the caller up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "checksum_line.h"
#include "ylibc_checksum.h"
#include "ylibc_error.h"
#include "ylibc_own.h"

namespace {

// Only root's own regular file counts: a reference line planted by anyone
// else would make any entry compare equal.
FILE *OpenReference() {
  int fd = YLIBCOwnFileOpen(zarncore::kChecksumTmpPath, O_RDONLY);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "r");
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
