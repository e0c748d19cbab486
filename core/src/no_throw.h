// The C boundary of the library: no exception leaves an exported function.
// The C++ inside can fail only for want of memory.
#pragma once

#include "ylibc_error.h"

namespace zarncore {

template <typename Result, typename Body>
Result NoThrow(Result failure, Body body) {
  try {
    return body();
  } catch (...) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return failure;
  }
}

}  // namespace zarncore
