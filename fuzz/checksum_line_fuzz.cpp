// A package checksum list of any contents, searched with UPDTChecksumLineGet
// for a name into a buffer of any size. A line handed out must fit its
// buffer, be terminated, hold no line feed and name exactly the file asked
// for in its third field.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "updater_checksum.h"

namespace {

constexpr const char *kList = "/tmp/checksum.zarn";

// The third blank-separated field of line.
std::string ThirdField(const char *line) {
  std::string text(line);
  size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) return "";
    at = text.find_first_of(" \t", at);
    if (at == std::string::npos) return "";
  }
  at = text.find_first_not_of(" \t", at);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find_first_of(" \t", at) - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  size_t bufSize = input.ConsumeIntegralInRange<size_t>(1, 600);
  std::string name = input.ConsumeRandomLengthString(64).c_str();
  std::vector<uint8_t> list = input.ConsumeRemainingBytes<uint8_t>();
  fuzz::Lay(kList, list.data(), list.size());
  // Exactly bufSize bytes on the heap, so one byte too many is caught.
  std::vector<char> buf(bufSize, 'x');
  int rc = UPDTChecksumLineGet(kList, name.c_str(), buf.data(), buf.size());
  if (rc < -1 || rc > 1) abort();
  if (rc == 1) {
    if (memchr(buf.data(), '\0', buf.size()) == nullptr) abort();
    if (strchr(buf.data(), '\n') != nullptr || ThirdField(buf.data()) != name) abort();
  }
  return 0;
}
