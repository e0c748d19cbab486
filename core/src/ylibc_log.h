// System log lines of the core library's modules: "module:line message",
// where module is the source file's name without its extension. The message
// texts are the system's own; callers pass them unchanged as the format.
#pragma once

#include <errno.h>
#include <syslog.h>

namespace ylibc_log {
// Length of the module name in __FILE_NAME__: up to the first '.'.
constexpr int ModuleLength(const char *file) {
  int n = 0;
  while (file[n] != '\0' && file[n] != '.') ++n;
  return n;
}
}  // namespace ylibc_log

// Logging leaves errno as it was, so a caller may still report it afterwards.
#define YLIBC_LOG(priority, fmt, ...)                                                      \
  do {                                                                                     \
    int ylibcLogErrno_ = errno;                                                            \
    syslog((priority), "%.*s:%d " fmt, ylibc_log::ModuleLength(__FILE_NAME__),             \
           __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                            \
    errno = ylibcLogErrno_;                                                                \
  } while (0)
