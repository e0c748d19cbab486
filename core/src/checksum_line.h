// What the writers and readers of checksum lists share: the line and field
// limits, the field splitter, the number reading and the reference file of
// the tool's output.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zarncore {

// Lines are read in pieces of at most this many characters (line feed included).
constexpr int kChecksumLineMax = 511;
// Longest number field, and longest path field.
constexpr size_t kChecksumNumberMax = 15;
constexpr size_t kChecksumPathMax = 255;

// The reference line of the checksum tool, written and read again per entry.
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

// Opens the reference file without following a link planted at its path in
// the world-writable folder: for writing (created or truncated), or reading.
FILE *ChecksumTmpOpen(bool forWriting);

}  // namespace zarncore
