// A system-log line of ours followed by the core library's error record, as
// "[0x%04X %s:%d]"; for use right after a core call that reported failure.
#pragma once

#include "ylibc_error.h"
#include "zem_log.h"

#define UPDT_LOG_WITH_ERROR(fmt, ...)                                                   \
  ZEM_LOG(LOG_ERR, fmt " [0x%04X %s:%d]" __VA_OPT__(, ) __VA_ARGS__, YLIBCErrGet(), \
          YLIBCErrorGetFile(), YLIBCErrorGetLine())
