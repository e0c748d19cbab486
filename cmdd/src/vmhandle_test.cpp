// The connectivity test: any non-empty request is answered with our name.
#include <unistd.h>

#include <cstring>

#include "guest_command.h"
#include "handler_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"

// Answers any non-empty request with the host name; the request content itself is never read.
extern "C" int VMHandleTest(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen,
                            uint8_t *dataOut, int32_t *dataOutLen) {
  if (szDataIn == nullptr || dataInLen <= 0 || dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  char host[256] = {0};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
  // gethostname cuts it.
  gethostname(host, sizeof host - 1);
  // A host named guest answers "Test completed from [guest]\n", 28 characters, stored as length 29
  // with the NUL.
  cmdd::ReplyText(dataOut, dataOutLen, "Test completed from [%s]\n", host);
  return 0;
}

extern "C" int HandleTest(int32_t *error, int32_t version, const uint8_t *szDataIn,
                          int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return VMHandleTest(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
