/*
 * System log lines of our modules: "module:line message". The module is the
 * source file's name without its extension, unless the file belongs to a
 * module that was split into several files: such a file names its module
 * before its first include,
 *
 *     #define ZEM_LOG_MODULE "updater"
 *
 * and a single line that belongs to yet another module names it with
 * ZEM_LOG_IN. The host's support tools match a line by its module and its
 * text, never by its line number. The message texts are the system's own and
 * are matched byte for byte, so callers pass them unchanged as the format.
 * Logging never changes errno, so a caller may still report errno after its
 * log line.
 *
 * Internal to our code (C++ only); not part of any library's interface.
 */
#ifndef ZEM_LOG_H
#define ZEM_LOG_H

#include <errno.h>
#include <syslog.h>

#ifndef ZEM_LOG_MODULE
#define ZEM_LOG_MODULE __FILE_NAME__
#endif

#ifdef __cplusplus
namespace zem_log {
/* Length of a module name: up to the first '.' (a file name's extension). */
constexpr int ModuleLength(const char *file) {
  int n = 0;
  while (file[n] != '\0' && file[n] != '.') ++n;
  return n;
}
}  // namespace zem_log

// prefix takes the module and the line: "%.*s:%d " for our modules.
#define ZEM_LOG_IN_AS(module, priority, prefix, fmt, ...)                               \
  do {                                                                                \
    int zemLogErrno_ = errno;                                                         \
    syslog((priority), prefix fmt, zem_log::ModuleLength(module), (module),           \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                      \
    errno = zemLogErrno_;                                                             \
  } while (0)

#define ZEM_LOG_AS(priority, prefix, fmt, ...) \
  ZEM_LOG_IN_AS(ZEM_LOG_MODULE, priority, prefix, fmt __VA_OPT__(, ) __VA_ARGS__)

#define ZEM_LOG(priority, fmt, ...) ZEM_LOG_AS(priority, "%.*s:%d ", fmt __VA_OPT__(, ) __VA_ARGS__)

// One line of another module than the file's own.
#define ZEM_LOG_IN(module, priority, fmt, ...) \
  ZEM_LOG_IN_AS(module, priority, "%.*s:%d ", fmt __VA_OPT__(, ) __VA_ARGS__)
#endif

#endif /* ZEM_LOG_H */
