// Verifying a folder against its checksum list. Every entry is recomputed:
// the tool's checksum and size of the file, compared as text, and a fresh
// sample at the stored position, compared as numbers. The first failing line
// ends the verification.
//
// The tool's reference line stays in memory. A file at a fixed name in
// "/tmp" could be made beforehand by anyone: as a FIFO it would hold the
// verification (and the boot lock around it) for ever, as a file of theirs
// it could be rewritten between our write and our read, and a list with
// wrong checksums would pass.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "checksum_line.h"
#include "ylibc_checksum.h"
#include "ylibc_error.h"
#include "ylibc_popen.h"

namespace {

using zarncore::kChecksumNumberMax;
using zarncore::kChecksumPathMax;

constexpr const char *kListName = "checksum.zarn";
constexpr const char *kTool = "/usr/bin/cksum";
constexpr const char *kTotalsTag = "Zarncksum";

using File = std::unique_ptr<FILE, decltype(&fclose)>;

struct Totals {
  int64_t sizes = 0;
  int64_t positions = 0;
  int64_t sums = 0;
};

// Adds to a total; a list whose totals overflow cannot match any totals line.
bool Add(int64_t *total, int64_t value) { return !__builtin_add_overflow(*total, value, total); }

// "folder/name". A path that does not fit would name another file than the
// listed one, so it is refused rather than cut.
bool JoinPath(char (&out)[kChecksumPathMax + 1], const char *folder, const char *name) {
  int n = snprintf(out, sizeof out, "%s/%s", folder, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// The first line of the reference, as a line of the list is read: at most
// kChecksumLineMax characters with its line feed.
using Reference = char[zarncore::kChecksumLineMax + 1];

// Runs the tool and keeps the first line of its output; the rest is read
// too, so that the tool ends normally.
int ToolReference(Reference &reference, const char *path) {
  FILE *out = YLIBCPopen(kTool, "r", "-o", "3", path, static_cast<char *>(nullptr));
  if (out == nullptr) return YLIBC_ERR_CREATE;
  if (fgets(reference, sizeof reference, out) == nullptr) reference[0] = '\0';
  char rest[512];
  while (fread(rest, 1, sizeof rest, out) > 0) {
  }
  return YLIBCPclose(out) == 0 ? 0 : YLIBC_ERR_CREATE;
}

// The line that the checksum fields of the entry must match.
int MakeReference(Reference &reference, const char *path, const struct stat &st) {
  reference[0] = '\0';
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    snprintf(reference, sizeof reference, "0 0\n");
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    snprintf(reference, sizeof reference, "0 %lld\n", static_cast<long long>(st.st_size));
    return 0;
  }
  return ToolReference(reference, path);
}

int VerifyEntry(const char *line, const char *folder, Totals *totals) {
  zarncore::ChecksumFields fields(line);
  char checksum[kChecksumNumberMax + 1], size[kChecksumNumberMax + 1];
  char name[kChecksumPathMax + 1];
  char position[kChecksumNumberMax + 1], sum[kChecksumNumberMax + 1];
  if (!fields.Next(checksum, kChecksumNumberMax) || !fields.Next(size, kChecksumNumberMax) ||
      !fields.Next(name, kChecksumPathMax) || !fields.Next(position, kChecksumNumberMax) ||
      !fields.Next(sum, kChecksumNumberMax)) {
    return YLIBC_ERR_CHECKSUM;
  }
  char path[kChecksumPathMax + 1];
  struct stat st;
  if (!JoinPath(path, folder, name) || lstat(path, &st) != 0) return YLIBC_ERR_STAT;
  Reference reference;
  int rc = MakeReference(reference, path, st);
  if (rc != 0) return rc;

  int64_t samplePosition = zarncore::ChecksumNumber(position);
  if (!Add(&totals->positions, samplePosition)) return YLIBC_ERR_CHECKSUM;
  int64_t sampleSum, sampleSize;
  rc = ZARNChecksumSampleGet(path, &samplePosition, &sampleSum, &sampleSize);
  if (rc != 0) return rc;
  if (zarncore::ChecksumNumber(sum) != sampleSum || zarncore::ChecksumNumber(size) != sampleSize ||
      !Add(&totals->sums, sampleSum)) {
    return YLIBC_ERR_CHECKSUM;
  }
  rc = zarncore::ChecksumReferenceCompare(reference, checksum, size);
  if (rc != 0) return rc;
  return Add(&totals->sizes, sampleSize) ? 0 : YLIBC_ERR_CHECKSUM;
}

// The totals line (after its "#") against the sums of the entries read.
int CheckTotals(const char *text, const Totals &totals, bool accepted) {
  zarncore::ChecksumFields fields(text);
  char tag[kChecksumNumberMax + 1];
  char value[3][kChecksumNumberMax + 1];
  if (!fields.Next(tag, kChecksumNumberMax) || strcmp(tag, kTotalsTag) != 0) {
    return YLIBC_ERR_CHECKSUM;
  }
  for (char *v : value) {
    if (!fields.Next(v, kChecksumNumberMax)) return YLIBC_ERR_CHECKSUM;
  }
  bool match = zarncore::ChecksumNumber(value[0]) == totals.sizes &&
               zarncore::ChecksumNumber(value[1]) == totals.positions &&
               zarncore::ChecksumNumber(value[2]) == totals.sums;
  return match && accepted ? 0 : YLIBC_ERR_CHECKSUM;
}

int VerifyLines(FILE *list, const char *folder, bool strict) {
  Totals totals;
  bool accepted = false;
  char line[zarncore::kChecksumLineMax + 1];
  for (;;) {
    if (fgets(line, sizeof line, list) == nullptr) {
      return !strict && accepted ? 0 : YLIBC_ERR_CHECKSUM;
    }
    // The list ended inside this line: it had no line feed.
    bool unterminated = feof(list) || ferror(list);
    if (line[0] == '\n' || line[0] == '\0') return YLIBC_ERR_CHECKSUM;
    if (line[0] == '#') return CheckTotals(line + 1, totals, accepted);
    int rc = VerifyEntry(line, folder, &totals);
    if (rc != 0) return rc;
    if (unterminated) return strict ? YLIBC_ERR_CHECKSUM : 0;
    accepted = true;
  }
}

}  // namespace

extern "C" ZARNCORE_API int ZARNChecksumListVerify(const char *szFolder, int strict) {
  if (szFolder == nullptr) return YLIBC_ERR_EMPTY_PATH;
  char path[kChecksumPathMax + 1];
  if (!JoinPath(path, szFolder, kListName)) return YLIBC_ERR_OPEN;
  File list(fopen(path, "re"), &fclose);
  if (list == nullptr) return YLIBC_ERR_OPEN;
  return VerifyLines(list.get(), szFolder, strict != 0);
}
