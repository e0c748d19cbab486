// What the writers and readers of checksum lists share: the line and field
// limits, the field splitter, the number reading and the comparison with
// the tool's reference line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zarncore {

// Lines are read in pieces of at most this many characters (line feed included).
constexpr int kChecksumLineMax = 511;
// Longest number field, and longest path field.
constexpr size_t kChecksumNumberMax = 15;
constexpr size_t kChecksumPathMax = 255;

// Where callers of ZARNChecksumTmpCompare keep a reference line.
constexpr const char *kChecksumTmpPath = "/tmp/cksum.tmp";

// Walks the blank-separated fields of one line.
class ChecksumFields {
 public:
  explicit ChecksumFields(const char *line) : at_(line) {}

  // Copies the next field, cut at `limit` characters, into out (limit + 1
  // bytes). A field cut at its limit leaves the rest for the next field.
  // False when the line ends before a field begins.
  bool Next(char *out, size_t limit);

 private:
  const char *at_;
};

// A field as a signed decimal number: its leading digits, as strtol reads them.
int64_t ChecksumNumber(const char *field);

// Compares the first two fields of a reference line (the tool's first
// output line) with an entry's checksum and size texts: 0 or 0x3800.
int ChecksumReferenceCompare(const char *reference, const char *checksum, const char *size);

}  // namespace zarncore
