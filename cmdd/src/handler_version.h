// The first rule of every handler: only version 1 of a command is served.
#pragma once

#include <cstdint>

#include "vmcomm.h"

namespace cmdd {

// False, with VMCOMM_ERR_BAD_VERSION stored and nothing logged, for any
// version but 1.
inline bool AcceptVersion(int32_t *error, int32_t version) {
  if (version == 1) return true;
  if (error != nullptr) *error = VMCOMM_ERR_BAD_VERSION;
  return false;
}

}  // namespace cmdd
