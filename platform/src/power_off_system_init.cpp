// The power-off stand-in powers nothing off: it records the call with its
// arguments and the time, which is all a test can and should see of it.
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "fixture_file.h"
#include "zarnplatform_files.h"
#include "zarnpoweroff.h"

namespace {

// UTC with microseconds, "2026-12-10T08:30:00.123456Z".
std::string Now() {
  struct timeval tv;
  struct tm utc;
  char text[64];
  if (gettimeofday(&tv, nullptr) != 0 || gmtime_r(&tv.tv_sec, &utc) == nullptr) return "";
  size_t len = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  if (len == 0) return "";
  int more = snprintf(text + len, sizeof text - len, ".%06ldZ", static_cast<long>(tv.tv_usec));
  if (more < 0 || static_cast<size_t>(more) >= sizeof text - len) return "";
  return text;
}

}  // namespace

extern "C" ZARNPLATFORM_API int ZARNPowerOffSystemInit(int mode, int flags) {
  return zarnplatform::Guarded([&] {
    Json::Value entry;
    entry["function"] = "ZARNPowerOffSystemInit";
    entry["args"].append(mode);
    entry["args"].append(flags);
    entry["time"] = Now();
    return zarnplatform::AppendRecord(ZARNPLATFORM_POWEROFF_RECORD, entry) ? 0 : -1;
  });
}
