// Single entries of a checksum list. A line is picked by an exact match of
// its path field: a search for a name anywhere in the line would take
// "zImage.old" for "zImage", or a line whose checksum happens to hold the
// digits of a name.

#include "updater_checksum.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ylibc_checksum.h"
#include "ylibc_popen.h"
#include "zem_log.h"

namespace {

constexpr size_t kFields = 5;
constexpr size_t kLineMax = 512;  // 511 characters and the line feed

struct Fields {
  std::string_view f[kFields];
  size_t count = 0;
};

Fields Split(std::string_view line) {
  Fields out;
  size_t i = 0;
  while (out.count < kFields) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    out.f[out.count++] = line.substr(i, end - i);
    i = end;
  }
  return out;
}

std::string_view WithoutLineEnd(const char *text) {
  return std::string_view(text, strcspn(text, "\r\n"));
}

// A decimal field as the verifier reads it; false for anything else.
bool Number(std::string_view field, int64_t *value) {
  char buf[32];
  if (field.empty() || field.size() >= sizeof buf) return false;
  memcpy(buf, field.data(), field.size());
  buf[field.size()] = '\0';
  char *end = nullptr;
  *value = strtoll(buf, &end, 10);
  return *end == '\0';
}

bool Copy(std::string_view text, char *szOut, size_t cbOut) {
  if (text.size() >= cbOut) return false;
  memcpy(szOut, text.data(), text.size());
  szOut[text.size()] = '\0';
  return true;
}

}  // namespace

extern "C" int UPDTChecksumLineGet(const char *szList, const char *szName, char *szLine,
                                   size_t cbLine) {
  if (szList == nullptr || szName == nullptr || szLine == nullptr) return -1;
  FILE *fp = fopen(szList, "re");
  if (fp == nullptr) return -1;
  char buf[kLineMax];
  int found = 0;
  while (found == 0 && fgets(buf, sizeof buf, fp) != nullptr) {
    if (strchr(buf, '\n') == nullptr && !feof(fp)) {
      // Longer than any entry line: its rest is no line of its own.
      for (int c; (c = fgetc(fp)) != EOF && c != '\n';) {
      }
      continue;
    }
    std::string_view line = WithoutLineEnd(buf);
    if (line.empty() || line[0] == '#') continue;
    Fields fields = Split(line);
    if (fields.count < 3 || fields.f[2] != szName) continue;
    found = Copy(line, szLine, cbLine) ? 1 : -1;
  }
  fclose(fp);
  return found;
}

extern "C" int UPDTChecksumToolLine(const char *szPath, char *szLine, size_t cbLine) {
  FILE *fp = YLIBCPopen("/usr/bin/cksum", "r", "-o", "3", szPath, nullptr);
  if (fp == nullptr) {
    ZEM_LOG(LOG_ERR, "cksum popen failed!");
    return -1;
  }
  char buf[kLineMax];
  bool got = fgets(buf, sizeof buf, fp) != nullptr && Copy(WithoutLineEnd(buf), szLine, cbLine);
  while (fgets(buf, sizeof buf, fp) != nullptr) {
  }
  bool ok = YLIBCPclose(fp) == 0 && got && szLine[0] != '\0';
  return ok ? 0 : -1;
}

extern "C" int UPDTChecksumEntryVerify(const char *szLine, const char *szPath) {
  if (szLine == nullptr || szPath == nullptr) return -1;
  Fields entry = Split(szLine);
  int64_t size = 0, position = 0, sum = 0;
  if (entry.count < kFields || !Number(entry.f[1], &size) || !Number(entry.f[3], &position) ||
      !Number(entry.f[4], &sum)) {
    return -1;
  }
  char tool[kLineMax];
  if (UPDTChecksumToolLine(szPath, tool, sizeof tool) != 0) return -1;
  Fields measured = Split(tool);
  if (measured.count < 2 || measured.f[0] != entry.f[0] || measured.f[1] != entry.f[1]) return -1;
  int64_t sampleSum = 0, sampleSize = 0;
  if (ZARNChecksumSampleGet(szPath, &position, &sampleSum, &sampleSize) != 0) return -1;
  return sampleSum == sum && sampleSize == size ? 0 : -1;
}
