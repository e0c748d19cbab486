/*
 * System log lines in the "module:line message" form that every module of
 * the system writes, where module is the source file's name without its
 * extension. The texts are the system's own and are matched byte for byte by
 * support tools, so callers pass them unchanged as the format.
 */
#ifndef YLIBC_LOG_H
#define YLIBC_LOG_H

#include <errno.h>
#include <syslog.h>

#ifdef __cplusplus
namespace ylibc_log {
/* Length of the module name in __FILE_NAME__: up to the first '.'. */
constexpr int ModuleLength(const char *file) {
  int n = 0;
  while (file[n] != '\0' && file[n] != '.') ++n;
  return n;
}
}  // namespace ylibc_log

/* Logging never changes errno: "%m" and later errno checks still see the
 * caller's failure. */
#define YLIBC_LOG(priority, fmt, ...)                                                       \
  do {                                                                                      \
    int ylibcLogErrno_ = errno;                                                             \
    syslog((priority), "%.*s:%d " fmt, ylibc_log::ModuleLength(__FILE_NAME__), __FILE_NAME__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                            \
    errno = ylibcLogErrno_;                                                                 \
  } while (0)
#endif

#endif /* YLIBC_LOG_H */
