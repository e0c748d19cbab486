// A system-log line of ours followed at once by the core library's error
// record, as "[0x%04X %s:%d]"; for use right after a core call that reported
// failure. A line with a blank before the record has it at the end of its
// own text. A record that names no file logs an empty name.
#pragma once

#include "ylibc_error.h"
#include "zem_log.h"

namespace updater_err_log {

inline const char *File() {
  const char *file = YLIBCErrorGetFile();
  return file != nullptr ? file : "";
}

}  // namespace updater_err_log

#define UPDT_LOG_WITH_ERROR(fmt, ...)                                                   \
  ZEM_LOG(LOG_ERR, fmt "[0x%04X %s:%d]" __VA_OPT__(, ) __VA_ARGS__, YLIBCErrGet(), \
          updater_err_log::File(), YLIBCErrorGetLine())
