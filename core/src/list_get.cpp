// Reading one item of a string list.

#include "ylibc_error.h"
#include "ylibc_list.h"

extern "C" ZARNCORE_API const char *YLIBCSzListGet(YLIBSZLIST *list, int i) {
  if (list == nullptr || i < 0 || i >= list->nItem) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return list->item[i];
}
