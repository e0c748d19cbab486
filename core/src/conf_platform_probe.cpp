// Probes of the platform file. Each cached probe reads the file on its
// first call in the process (a function-local static, so two threads
// probing at once still read it once) and keeps that answer.

#include <strings.h>

#include <cstring>

#include "ylibc_file.h"
#include "ylibc_probe.h"

namespace {

constexpr char kPlatformFile[] = "/etc.defaults/zarninfo.conf";

// Whether the value of key is exactly expected. A value that does not fit
// the buffer makes the reader fail, and so answers 0.
template <int kSize>
int ValueIs(const char *key, const char *expected) {
  char value[kSize] = {0};
  return YLIBCFileGetKeyValue(kPlatformFile, key, value, kSize, 0) > 0 &&
                 strcmp(value, expected) == 0
             ? 1
             : 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCInfoKeyIsYes(const char *key) {
  if (key == nullptr) return 0;
  char value[5] = {0};
  if (YLIBCFileGetKeyValue(kPlatformFile, key, value, sizeof value, 0) < 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

extern "C" ZARNCORE_API int YLIBCIsTESK(void) {
  static const int answer = ValueIs<16>("k9_zem", "yes");
  return answer;
}

extern "C" ZARNCORE_API int YLIBCIsOrva(void) {
  static const int answer = ValueIs<16>("zarnbios", "tolx64");
  return answer;
}

extern "C" ZARNCORE_API int YLIBCIsSupportUart2(void) {
  static const int answer = ValueIs<512>("supportuart2", "yes");
  return answer;
}

extern "C" ZARNCORE_API int YLIBCIsKelvasport(void) {
  static const int answer = YLIBCInfoKeyIsYes("kelvasport");
  return answer;
}

extern "C" ZARNCORE_API int YLIBCIsSupportRaid(void) {
  static const int answer = YLIBCInfoKeyIsYes("supportraid");
  return answer;
}
