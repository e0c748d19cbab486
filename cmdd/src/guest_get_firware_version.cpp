// The operating system's version text.
#include "guest_command.h"
#include "handler_version.h"
#include "os_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"
#include "ylibc_error.h"

// Answers with the operating system's version text; the request data and its length are ignored,
// so only the version check and the reply pointers can reject a call.
extern "C" int GuestGetFirmwareVersion(int32_t *error, int32_t version, const uint8_t *,
                                       int32_t, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  if (dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  char text[512];
  const char *failedKey = "";
  // On failure, failedKey names the item that could not be read, for the log line below.
  if (ZemOsVersionText(text, sizeof text, &failedKey) < 0) {
    VMCOMM_LOG(LOG_ERR, "Get %s Fail[0x%04X %s:%d]", failedKey, YLIBCErrGet(),
               ZemErrorFile(), YLIBCErrorGetLine());
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  cmdd::ReplyText(dataOut, dataOutLen, "%s", text);
  return 0;
}
