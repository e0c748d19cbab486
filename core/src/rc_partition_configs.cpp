// The layout of one partition, from the partition tool's sector listing.
// The tool is asked for that partition alone, so its line comes first; the
// fields are taken by position: device, start, end, sectors, id, system.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ylibc_popen.h"
#include "ylibc_proc.h"
#include "zarn_disk.h"

namespace {

constexpr char kBlanks[] = " \t";

struct PartitionLine {
  std::string_view start, sectors, id;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The field at *cursor after any blanks; it must be followed by a blank.
bool NextField(const char **cursor, std::string_view *field) {
  const char *p = *cursor + strspn(*cursor, kBlanks);
  size_t n = strcspn(p, kBlanks);
  if (n == 0 || !IsBlank(p[n])) return false;
  *field = std::string_view(p, n);
  *cursor = p + n;
  return true;
}

bool ParseLine(const char *line, PartitionLine *out) {
  const char *cursor = line + strcspn(line, kBlanks);  // past the device
  if (!IsBlank(*cursor)) return false;
  std::string_view end;
  return NextField(&cursor, &out->start) && NextField(&cursor, &end) &&
         NextField(&cursor, &out->sectors) && NextField(&cursor, &out->id);
}

// The fields are cut out of a terminated line and each ends at a blank, so
// the conversions stop inside the line.
long Parse(const char *line, uint64_t *pStart, uint64_t *pId) {
  PartitionLine fields;
  if (!ParseLine(line, &fields)) return -1;
  if (pStart != nullptr) *pStart = strtoull(fields.start.data(), nullptr, 10);
  if (pId != nullptr) *pId = strtoull(fields.id.data(), nullptr, 16);
  return strtol(fields.sectors.data(), nullptr, 10);
}

}  // namespace

extern "C" ZARNCORE_API long RCPartitionConfigs(int iPart, const char *szDisk, uint64_t *pStart,
                                                uint64_t *pId) {
  if (iPart < 1 || szDisk == nullptr) return -1;
  if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;
  char partArg[64];
  char deviceArg[64];
  if (snprintf(partArg, sizeof partArg, "-N%d", iPart) >= static_cast<int>(sizeof partArg) ||
      snprintf(deviceArg, sizeof deviceArg, "/dev/%s", szDisk) >=
          static_cast<int>(sizeof deviceArg)) {
    return -1;
  }
  FILE *fp = YLIBCPopen("/sbin/sfdisk", "r", "-l", "-uS", partArg, deviceArg, nullptr);
  if (fp == nullptr) return -1;
  char line[256] = {0};
  long sectors = -1;
  if (YLIBCProcFgets(line, sizeof line, fp) != nullptr) sectors = Parse(line, pStart, pId);
  YLIBCPclose(fp);
  return sectors;
}
