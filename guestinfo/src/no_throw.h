// The exported functions are C: no exception may leave them. The JSON and
// HTTP code inside can throw only when memory runs out, or on a programming
// error; either becomes the function's failure result here.
#pragma once

#include <exception>

#include "vmcomm_log.h"

template <typename Body>
int NoThrow(Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    VMCOMM_LOG(LOG_ERR, "Unexpected failure: %s", e.what());
  } catch (...) {
    VMCOMM_LOG(LOG_ERR, "Unexpected failure");
  }
  return -1;
}
