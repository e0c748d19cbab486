// Writing one configuration layer of a service. The file is replaced whole:
// the object goes to a temporary file beside it, which is synced and then
// renamed over it, and the folder is synced after, so a reader sees the old
// content or the new, a failed write leaves the old file in place, and a
// power cut never leaves an empty file that would read back as no overrides.

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_replace.h"
#include "no_throw.h"
#include "servicecfg_internal.h"
#include "ylibc_error.h"
#include "ylibc_volume.h"

namespace {

constexpr int kPathSize = 4095;

bool MakeFolderOf(const char *szPath) {
  std::string copy(szPath);
  const char *folder = dirname(copy.data());
  if (folder == nullptr) {
    YLIBC_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
    return false;
  }
  if (ZARNFSMkdirP(folder, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    YLIBC_LOG(LOG_ERR, "ZARNFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", folder, YLIBCErrGet(),
              YLIBCErrorGetFile(), YLIBCErrorGetLine());
    return false;
  }
  return true;
}

// Fills tmp with a new empty file's name beside szPath.
bool MakeTempFile(const char *szPath, char (&tmp)[kPathSize]) {
  if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", szPath) >= int(sizeof tmp)) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return false;
  }
  int fd = mkstemp(tmp);
  if (fd < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return false;
  }
  close(fd);
  return true;
}

bool SyncFile(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

bool ReplaceWith(const char *szPath, const char *tmp, json_object *pObj) {
  if (json_object_to_file_ext(tmp, pObj, JSON_C_TO_STRING_PRETTY) != 0 || !SyncFile(tmp)) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return false;
  }
  if (rename(tmp, szPath) != 0) {
    YLIBC_ERR_SET(YLIBC_ERR_RENAME);
    return false;
  }
  return true;
}

int WriteObject(const char *szPath, json_object *pObj) {
  if (!MakeFolderOf(szPath)) return -1;
  char tmp[kPathSize];
  if (!MakeTempFile(szPath, tmp)) return -1;
  if (!ReplaceWith(szPath, tmp, pObj)) {
    unlink(tmp);  // no stray temporary file beside the configuration
    return -1;
  }
  if (!zarncore::SyncFolderOf(szPath)) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return -1;
  }
  if (chmod(szPath, 0644) != 0) {
    YLIBC_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicecfgObjectWrite(const char *szPath, json_object *pObj) {
  if (szPath == nullptr || pObj == nullptr) {
    SERVICECFG_LOG_BAD_ARG(szPath == nullptr ? "((void *)0) != szPath" : "NULL != pObj");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] { return WriteObject(szPath, pObj); });
}

extern "C" ZARNCORE_API int YLIBServicecfgRootObjectSet(const char *szServ, json_object *pObj,
                                                        int type) {
  if (szServ == nullptr || pObj == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char path[kPathSize];
  if (YLIBServicecfgConfigPathGet(type, szServ, path, sizeof path) != 0) return -1;
  return YLIBServicecfgObjectWrite(path, pObj);
}
