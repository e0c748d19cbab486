// The web server's settings, from the fixture:
//   {"http_port": 5000, "https_port": 5001, "force_ssl": true}
// "fail": true, a missing member or a missing fixture makes Initialize fail.
// Every handle handed out and every release is recorded, so a test can tell
// that a caller released what it obtained.
#include <new>

#include "fixture_file.h"
#include "zarnplatform_files.h"
#include "zarnw3.h"

struct ZARNW3_ZEM {
  int httpPort;
  int httpsPort;
  bool forceSsl;
};

namespace {

bool LoadSettings(ZARNW3_ZEM &settings) noexcept try {
  Json::Value root;
  bool fail = false;
  if (!zarnplatform::ReadFixture(ZARNPLATFORM_W3_FIXTURE, root)) return false;
  if (zarnplatform::BoolMember(root, "fail", fail) && fail) return false;
  return zarnplatform::IntMember(root, "http_port", settings.httpPort) &&
         zarnplatform::IntMember(root, "https_port", settings.httpsPort) &&
         zarnplatform::BoolMember(root, "force_ssl", settings.forceSsl);
} catch (...) {
  return false;
}

// {"function":"ZARNW3_ZEM_Initialize","handle":true} or {"function":"ZARNW3_ZEM_Release"}.
void Record(const char *szFunction, const Json::Value &handle) noexcept {
  try {
    Json::Value entry;
    entry["function"] = szFunction;
    if (!handle.isNull()) entry["handle"] = handle;
    zarnplatform::AppendRecord(ZARNPLATFORM_W3_RECORD, entry);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

ZARNPLATFORM_API ZARNW3_ZEM *ZARNW3_ZEM_Initialize(int flags) {
  (void)flags;
  ZARNW3_ZEM settings{};
  ZARNW3_ZEM *pHandle = nullptr;
  if (LoadSettings(settings)) pHandle = new (std::nothrow) ZARNW3_ZEM(settings);
  Record("ZARNW3_ZEM_Initialize", Json::Value(pHandle != nullptr));
  return pHandle;
}

ZARNPLATFORM_API int ZARNW3_ZEM_Get_HTTPPort(const ZARNW3_ZEM *pHandle) {
  return pHandle != nullptr ? pHandle->httpPort : -1;
}

ZARNPLATFORM_API int ZARNW3_ZEM_Get_HTTPSPort(const ZARNW3_ZEM *pHandle) {
  return pHandle != nullptr ? pHandle->httpsPort : -1;
}

ZARNPLATFORM_API int ZARNW3_ZEM_ForceSSL_IsEnabled(const ZARNW3_ZEM *pHandle) {
  return pHandle != nullptr && pHandle->forceSsl ? 1 : 0;
}

ZARNPLATFORM_API void ZARNW3_ZEM_Release(ZARNW3_ZEM *pHandle) {
  if (pHandle == nullptr) return;
  delete pHandle;
  Record("ZARNW3_ZEM_Release", Json::Value());
}

}  // extern "C"
