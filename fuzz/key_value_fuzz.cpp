// A key="value" file of any contents, read with YLIBCFileGetKeyValue into a
// buffer of any size and rewritten with YLIBCFileSetKeyValue. A value the
// reader hands out must fit its buffer and be terminated; a write that
// succeeds must be read back and keep every line of other keys, and a
// refused one must leave the file as it was.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "ylibc_file.h"

namespace {

constexpr const char *kFile = "/tmp/fuzz.conf";

// A value that comes back unchanged: trimming takes blanks and quotes from
// its ends.
bool RoundTrips(const std::string &value) {
  if (value.empty() || value.find('\0') != std::string::npos) return false;
  for (char end : {value.front(), value.back()}) {
    if (strchr(" \t\r\n\"", end) != nullptr) return false;
  }
  return true;
}

// Size 0 asks only for the length the value needs.
void Read(const std::string &key, int size, int flags) {
  // Exactly `size` bytes on the heap, so one byte too many is caught.
  std::vector<char> buf(static_cast<size_t>(size));
  int rc = YLIBCFileGetKeyValue(kFile, key.c_str(), size > 0 ? buf.data() : nullptr, size, flags);
  if (size > 0 && rc > 0 && (rc > size || buf[static_cast<size_t>(rc - 1)] != '\0')) abort();
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line that does not even hold the key's text is kept, in order.
bool OthersKept(const std::string &before, const std::string &after, const std::string &key) {
  std::vector<std::string> now = Lines(after);
  size_t at = 0;
  for (const std::string &line : Lines(before)) {
    if (line.find(key) != std::string::npos) continue;
    while (at < now.size() && now[at] != line) ++at;
    if (at == now.size()) return false;
    ++at;
  }
  return true;
}

void Write(const std::string &key, const std::string &value) {
  std::string before = fuzz::Contents(kFile);
  if (YLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), nullptr) < 0) {
    if (fuzz::Contents(kFile) != before) abort();  // a refused write changes nothing
    return;
  }
  if (!OthersKept(before, fuzz::Contents(kFile), key)) abort();
  if (!RoundTrips(value)) return;
  char back[512];
  int rc = YLIBCFileGetKeyValue(kFile, key.c_str(), back, sizeof back, 0);
  if (value.size() < sizeof back && (rc <= 0 || value != back)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  bool write = input.ConsumeBool();
  int flags = input.ConsumeIntegralInRange<int>(0, 3);
  int bufSize = input.ConsumeIntegralInRange<int>(0, 300);
  // The calls see the texts up to their first NUL.
  std::string key = input.ConsumeRandomLengthString(64).c_str();
  std::string value = input.ConsumeRandomLengthString(600).c_str();
  std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();
  fuzz::Lay(kFile, file.data(), file.size());
  if (write) {
    Write(key, value);
  } else {
    Read(key, bufSize, flags);
  }
  return 0;
}
