// Seconds since boot.
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>

#include "guest_command.h"
#include "handler_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"

// Answers with the kernel's count of whole seconds since boot; the request bytes and their length
// are never read.
extern "C" int GuestGetUptime(int32_t *error, const uint8_t *, int32_t, uint8_t *dataOut,
                              int32_t *dataOutLen) {
  // The output area is checked first, so a missing one fails with VMCOMM_ERR_INVALID_PARAM before
  // sysinfo is called.
  if (dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  struct sysinfo info;
  if (sysinfo(&info) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get sysinfo: %s", strerror(errno));
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  // The cast matches %ld whatever type sysinfo uses; an uptime of 3600 gives
  // {"data":{"uptime":3600},"success":true}, 39 characters, stored as length 40 with the NUL.
  cmdd::ReplyText(dataOut, dataOutLen, "{\"data\":{\"uptime\":%ld},\"success\":true}",
                  static_cast<long>(info.uptime));
  return 0;
}

extern "C" int HandleGetUptime(int32_t *error, int32_t version, const uint8_t *szDataIn,
                               int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  // Any version but 1 returns -1 here, before the system is asked.
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestGetUptime(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
