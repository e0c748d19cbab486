// The room left to unprivileged users on the file system holding a path.

#include <sys/statfs.h>
#include <syslog.h>

#include "ylibc_fs_info.h"
#include "ylibc_log.h"

extern "C" ZARNCORE_API uint64_t ZARNFSGetFSAvailSize(const char *szPath) {
  if (szPath == nullptr) {
    // This line has its own shape, "module(line)text", which readers match.
    syslog(LOG_ERR, "%.*s(%d)bad parameter", zem_log::ModuleLength(ZEM_LOG_MODULE), ZEM_LOG_MODULE,
           __LINE__);
    return 0;
  }
  struct statfs st;
  if (statfs(szPath, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
