// The core library's modules log like every other module of ours.
#pragma once

#include "zem_log.h"

#define YLIBC_LOG ZEM_LOG

// The older form "module(line): message", kept by the modules whose lines
// the support tools read in that shape.
#define YLIBC_LOG_PAREN(priority, fmt, ...)                                                    \
  do {                                                                                         \
    int ylibcLogErrno_ = errno;                                                                \
    syslog((priority), "%.*s(%d): " fmt, zem_log::ModuleLength(__FILE_NAME__), __FILE_NAME__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                               \
    errno = ylibcLogErrno_;                                                                    \
  } while (0)
