// The web server's port settings.
#include "guest_get_zem_setting.h"

#include <cstdio>

#include "guest_command.h"
#include "handler_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"
#include "zarnw3.h"

namespace cmdd {

// "https_enable" is written as true whatever the ports are. The 256-byte buffer holds the fixed
// text plus two ints, so snprintf never cuts it.
std::string ZemSettingText(int httpPort, int httpsPort, bool redirect) {
  char text[256];
  // Ports 5000 and 5001 without redirect give
  // {"data":{"http_port":5000,"https_enable":true,"https_port":5001,"enable_https_redirect":false},"success":true}.
  snprintf(text, sizeof text,
           "{\"data\":{\"http_port\":%d,\"https_enable\":true,\"https_port\":%d,"
           "\"enable_https_redirect\":%s},\"success\":true}",
           httpPort, httpsPort, redirect ? "true" : "false");
  return text;
}

}  // namespace cmdd

extern "C" int GuestGetZemSetting(int32_t *error, const uint8_t *, int32_t, uint8_t *dataOut,
                                  int32_t *dataOutLen) {
  // The handle is opened before the output area is checked, so the invalid-parameter return below
  // must release it as well.
  ZARNW3_ZEM *handle = ZARNW3_ZEM_Initialize(0);
  if (handle == nullptr) {
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  if (dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    ZARNW3_ZEM_Release(handle);
    return -1;
  }
  int httpPort = ZARNW3_ZEM_Get_HTTPPort(handle);
  // Any nonzero answer from the ForceSSL query counts as redirect on.
  bool redirect = ZARNW3_ZEM_ForceSSL_IsEnabled(handle) != 0;
  int httpsPort = ZARNW3_ZEM_Get_HTTPSPort(handle);
  // The settings text goes in through "%s", so it is copied rather than read as a format;
  // ReplyText cuts it to the data area.
  cmdd::ReplyText(dataOut, dataOutLen, "%s",
                  cmdd::ZemSettingText(httpPort, httpsPort, redirect).c_str());
  // Every return after a successful Initialize releases the handle.
  ZARNW3_ZEM_Release(handle);
  return 0;
}

extern "C" int HandleGetZemSetting(int32_t *error, int32_t version, const uint8_t *szDataIn,
                                   int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestGetZemSetting(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
