// Listing the names of the services with a valid definition: each
// definition's file name without its ".cfg" ending.

#include <cstring>
#include <string>

#include "no_throw.h"
#include "servicecfg_internal.h"
#include "ylibc_error.h"

namespace {

int AppendNames(YLIBSZLIST *paths, YLIBSZLIST **ppList) {
  for (int i = 0; i < paths->nItem; ++i) {
    const char *slash = strrchr(paths->item[i], '/');
    std::string name(slash != nullptr ? slash + 1 : paths->item[i]);
    name.resize(name.size() - 4);  // every listed path ends in ".cfg"
    if (YLIBCSzListPush(ppList, name.c_str()) < 0) return -1;
  }
  return 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServiceEnum(YLIBSZLIST **ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  servicecfg::ScratchList paths(512);
  if (paths.list == nullptr || YLIBServicecfgEnum(&paths.list) < 0) return -1;
  return zarncore::NoThrow(-1, [&] { return AppendNames(paths.list, ppList); });
}
