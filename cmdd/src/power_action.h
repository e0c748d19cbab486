// What power off and reboot share: the shutdown or restart runs in a process
// that nobody waits for, so that the reply can leave before the guest goes
// down, and both answer with an empty data area whatever happened.
#pragma once

#include <cstdint>

namespace cmdd {

enum class PowerStart { kStarted, kRefused, kForkFailed };

// When the platform allowed it (feasibility 0), starts ZARNPowerOffSystemInit
// with mode in a double-forked process and returns at once. The caller logs a
// failed fork under its own module.
PowerStart StartPowerAction(int feasibility, int mode);

// The answer on every path: the data area cleared, length 0 (each when
// given). 0 for a start, else -1 with VMCOMM_ERR_FAILED.
int PowerReply(PowerStart started, int32_t *error, uint8_t *dataOut, int32_t *dataOutLen);

}  // namespace cmdd
