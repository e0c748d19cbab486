// Log lines of the updater's older modules, which begin with the function's
// name and line instead of the module: "function(line): message".
#ifndef UPDATER_LOG_H
#define UPDATER_LOG_H

#include <syslog.h>

#include "zem_log.h"

#define UPDT_LOG_FN(priority, fmt, ...) \
  syslog((priority), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif /* UPDATER_LOG_H */
