// Reboot: like power off, with the restart and no extra text for the check.
#include "guest_command.h"
#include "handler_version.h"
#include "power_action.h"
#include "vmcomm_log.h"
#include "zarnfeasibilitycheck.h"
#include "zarnpoweroff.h"

// Same flow as power off, but the feasibility check gets no caller text and the mode is the
// restart; the request bytes are never read.
extern "C" int GuestReboot(int32_t *error, const uint8_t *, int32_t, uint8_t *dataOut,
                           int32_t *dataOutLen) {
  int feasibility = ZARNFeasibilityCheck(7, 1, 0, nullptr);
  cmdd::PowerStart started = cmdd::StartPowerAction(feasibility, ZARN_POWEROFF_REBOOT);
  // A refusal is not logged here; only a failed fork is, under this module's name.
  if (started == cmdd::PowerStart::kForkFailed) VMCOMM_LOG(LOG_ERR, "Failed to fork");
  // The data area is cleared and its length set to 0 whether or not the restart started.
  return cmdd::PowerReply(started, error, dataOut, dataOutLen);
}

extern "C" int HandleReboot(int32_t *error, int32_t version, const uint8_t *szDataIn,
                            int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestReboot(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
