// Power off: the platform decides whether the guest may go down now; the
// shutdown then starts in a process of its own and the host is answered at
// once.
#include "guest_command.h"
#include "handler_version.h"
#include "power_action.h"
#include "vmcomm_log.h"
#include "zarnfeasibilitycheck.h"
#include "zarnpoweroff.h"

extern "C" int GuestPoweroff(int32_t *error, const uint8_t *, int32_t, uint8_t *dataOut,
                             int32_t *dataOutLen) {
  // "vmcmd" tells the platform that the host asked, not a local user.
  int feasibility = ZARNFeasibilityCheck(7, 1, 0, "vmcmd", nullptr);
  cmdd::PowerStart started = cmdd::StartPowerAction(feasibility, ZARN_POWEROFF_SHUTDOWN);
  if (started == cmdd::PowerStart::kForkFailed) VMCOMM_LOG(LOG_ERR, "Failed to fork");
  return cmdd::PowerReply(started, error, dataOut, dataOutLen);
}

extern "C" int HandlePoweroff(int32_t *error, int32_t version, const uint8_t *szDataIn,
                              int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestPoweroff(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
