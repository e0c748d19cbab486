/*
 * System log lines of the channel's modules: "module:line message", where
 * module is the source file's name without its extension. The texts are the
 * system's own and are matched byte for byte by the host's support tools, so
 * callers pass them unchanged as the format.
 */
#ifndef VMCOMM_LOG_H
#define VMCOMM_LOG_H

#include <errno.h>
#include <syslog.h>

#ifdef __cplusplus
namespace vmcomm_log {
/* Length of the module name in __FILE_NAME__: up to the first '.'. */
constexpr int ModuleLength(const char *file) {
  int n = 0;
  while (file[n] != '\0' && file[n] != '.') ++n;
  return n;
}
}  // namespace vmcomm_log

/* Logging never changes errno: callers report errno values after a log line. */
#define VMCOMM_LOG(priority, fmt, ...)                                                       \
  do {                                                                                       \
    int vmcommLogErrno_ = errno;                                                             \
    syslog((priority), "%.*s:%d " fmt, vmcomm_log::ModuleLength(__FILE_NAME__), __FILE_NAME__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                             \
    errno = vmcommLogErrno_;                                                                 \
  } while (0)
#endif

#endif /* VMCOMM_LOG_H */
