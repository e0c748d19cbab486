// Lines that a try of a retry episode logs (ylibc_retry_log.h). Internal to
// the core library.
#pragma once

#include "ylibc_log.h"
#include "ylibc_retry_log.h"

// Whether a line of that format may be logged now: always outside an
// episode; inside one only in a shown try and only the first time that try
// makes a line of that format, whatever its arguments. A line held back is
// counted. errno is kept.
bool RetryLogLets(const char *format);

// YLIBC_LOG for a line that each try of an episode may log again.
#define YLIBC_RETRY_LOG(priority, fmt, ...)                 \
  do {                                                      \
    if (RetryLogLets(fmt)) {                                \
      YLIBC_LOG(priority, fmt __VA_OPT__(, ) __VA_ARGS__);  \
    }                                                       \
  } while (0)
