// Listing the valid service definitions. A definition that fails validation
// is moved into the "error" folder for good, so it is neither listed nor
// read again.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "servicecfg_internal.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

constexpr const char *kFolder = "/usr/zarn/etc/zarnservice.d";
constexpr const char *kErrorFolder = "/usr/zarn/etc/zarnservice.d/error";
constexpr int kPathSize = 255;

bool IsDefinitionName(const char *name) {
  size_t length = strlen(name);
  return length >= 4 && strcmp(name + length - 4, ".cfg") == 0;
}

void MoveAside(const char *name, const char *path) {
  if (mkdir(kErrorFolder, 0755) != 0) {
    YLIBC_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorFolder, errno);
  }
  char target[kPathSize];
  if (snprintf(target, sizeof target, "%s/%s", kErrorFolder, name) >= int(sizeof target) ||
      rename(path, target) != 0) {
    YLIBC_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
  }
}

// Appends the path of the definition called name when it is valid: 0, or
// -1 when the caller's list could not take it.
int TakeDefinition(const char *name, YLIBSZLIST **ppList) {
  char path[kPathSize];
  // A cut path would name another file, which might then be moved aside.
  if (snprintf(path, sizeof path, "%s/%s", kFolder, name) >= int(sizeof path)) {
    YLIBC_LOG(LOG_ERR, "service config name too long [%s]", name);
    return 0;
  }
  if (YLIBServicecfgValidate(path) != 0) {
    MoveAside(name, path);
    return 0;
  }
  return YLIBCSzListPush(ppList, path) < 0 ? -1 : 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicecfgEnum(YLIBSZLIST **ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  servicecfg::ScratchList names(1024);
  if (names.list == nullptr ||
      YLIBCFileEnumDir(kFolder, nullptr, &names.list, YLIBC_ENUM_FILES) < 0) {
    return -1;
  }
  for (int i = 0; i < names.list->nItem; ++i) {
    const char *name = names.list->item[i];
    if (IsDefinitionName(name) && TakeDefinition(name, ppList) < 0) return -1;
  }
  return 0;
}
