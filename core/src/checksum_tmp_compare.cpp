// Comparing an entry's checksum and size texts with the tool's reference line.

#include <cstring>
#include <memory>

#include "checksum_line.h"
#include "ylibc_checksum.h"
#include "ylibc_error.h"

extern "C" ZARNCORE_API int ZARNChecksumTmpCompare(const char *szChecksum, const char *szSize) {
  using zarncore::kChecksumNumberMax;
  if (szChecksum == nullptr || szSize == nullptr) return YLIBC_ERR_BAD_PARAMETERS;
  std::unique_ptr<FILE, decltype(&fclose)> tmp(zarncore::ChecksumTmpOpen(false), &fclose);
  if (tmp == nullptr) return YLIBC_ERR_OPEN;
  char line[zarncore::kChecksumLineMax + 1];
  if (fgets(line, sizeof line, tmp.get()) == nullptr) return YLIBC_ERR_CHECKSUM;
  zarncore::ChecksumFields fields(line);
  char checksum[kChecksumNumberMax + 1];
  char size[kChecksumNumberMax + 1];
  if (!fields.Next(checksum, kChecksumNumberMax) || !fields.Next(size, kChecksumNumberMax)) {
    return YLIBC_ERR_CHECKSUM;
  }
  return strcmp(checksum, szChecksum) == 0 && strcmp(size, szSize) == 0 ? 0 : YLIBC_ERR_CHECKSUM;
}
