#include "power_action.h"

#include <unistd.h>

#include <cstring>

#include "reply_text.h"
#include "vmcomm.h"
#include "ylibc_proc.h"
#include "zarnpoweroff.h"

namespace cmdd {

PowerStart StartPowerAction(int feasibility, int mode) {
  if (feasibility != 0) return PowerStart::kRefused;
  int forked = YLIBCProcForkEx(YLIBC_FORK_DOUBLE);
  if (forked < 0) return PowerStart::kForkFailed;
  if (forked == 0) {
    // The grandchild: nothing of the dispatcher may run here, or the host
    // would get a second reply.
    ZARNPowerOffSystemInit(mode, 0);
    _exit(0);
  }
  return PowerStart::kStarted;
}

int PowerReply(PowerStart started, int32_t *error, uint8_t *dataOut, int32_t *dataOutLen) {
  if (dataOut != nullptr && dataOutLen != nullptr) {
    memset(dataOut, 0, kReplyRoom);
    *dataOutLen = 0;
  }
  if (started == PowerStart::kStarted) return 0;
  *error = VMCOMM_ERR_FAILED;
  return -1;
}

}  // namespace cmdd
