// The exported functions are C: no exception may leave them. The JSON and
// HTTP code inside can throw only when memory runs out, or on a programming
// error; either becomes the function's failure result here (-1 unless the
// caller names another).
#pragma once

#include <exception>

#include "zem_log.h"

template <typename Body>
int NoThrow(Body &&body, int failure = -1) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    ZEM_LOG(LOG_ERR, "Unexpected failure: %s", e.what());
  } catch (...) {
    ZEM_LOG(LOG_ERR, "Unexpected failure");
  }
  return failure;
}
