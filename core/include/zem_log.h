/*
 * System log lines of our modules: "module:line message", where module is
 * the source file's name without its extension. The message texts are the
 * system's own and are matched byte for byte by the host's support tools, so
 * callers pass them unchanged as the format. Logging never changes errno, so
 * a caller may still report errno after its log line.
 *
 * Internal to our code (C++ only); not part of any library's interface.
 */
#ifndef ZEM_LOG_H
#define ZEM_LOG_H

#include <errno.h>
#include <syslog.h>

#ifdef __cplusplus
namespace zem_log {
/* Length of the module name in __FILE_NAME__: up to the first '.'. */
constexpr int ModuleLength(const char *file) {
  int n = 0;
  while (file[n] != '\0' && file[n] != '.') ++n;
  return n;
}
}  // namespace zem_log

// prefix takes the module and the line: "%.*s:%d " for our modules.
#define ZEM_LOG_AS(priority, prefix, fmt, ...)                                               \
  do {                                                                                     \
    int zemLogErrno_ = errno;                                                              \
    syslog((priority), prefix fmt, zem_log::ModuleLength(__FILE_NAME__), __FILE_NAME__,    \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                           \
    errno = zemLogErrno_;                                                                  \
  } while (0)

#define ZEM_LOG(priority, fmt, ...) ZEM_LOG_AS(priority, "%.*s:%d ", fmt __VA_OPT__(, ) __VA_ARGS__)
#endif

#endif /* ZEM_LOG_H */
