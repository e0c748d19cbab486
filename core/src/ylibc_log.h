// System log lines of the core library: "module:line message", where module
// is the source file's name without its extension. The texts are the
// system's own and are passed unchanged as the format.
#pragma once

#include <errno.h>
#include <syslog.h>

namespace zarncore {
// Length of the module name in __FILE_NAME__: up to the first '.'.
constexpr int ModuleLength(const char *file) {
  int n = 0;
  while (file[n] != '\0' && file[n] != '.') ++n;
  return n;
}
}  // namespace zarncore

// Logging never changes errno, so "%m" and later errno checks still see the
// caller's failure.
#define YLIBC_LOG(priority, fmt, ...)                                                       \
  do {                                                                                      \
    int ylibcLogErrno_ = errno;                                                             \
    syslog((priority), "%.*s:%d " fmt, zarncore::ModuleLength(__FILE_NAME__), __FILE_NAME__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                            \
    errno = ylibcLogErrno_;                                                                 \
  } while (0)
