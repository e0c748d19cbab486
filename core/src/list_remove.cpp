// Taking items out of a string list. Only the item's pointer is given back;
// its text stays in the block until the list grows or is emptied, so the
// returned pointer stays valid until then.

#include <cstring>

#include "list_block.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

extern "C" ZARNCORE_API char *YLIBCSzListRemove(YLIBSZLIST *list, int i) {
  if (list == nullptr || i < 0 || i >= list->nItem) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  char *text = list->item[i];
  list->nItem -= 1;
  list->cbFree += zarncore::kListItemSize;
  memmove(&list->item[i], &list->item[i + 1],
          static_cast<size_t>(list->nItem - i) * sizeof(char *));
  return text;
}

extern "C" ZARNCORE_API char *YLIBCSzListRemoveHead(YLIBSZLIST *list) {
  if (list == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return YLIBCSzListRemove(list, 0);
}

extern "C" ZARNCORE_API char *YLIBCSzListRemoveTail(YLIBSZLIST *list) {
  if (list == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return YLIBCSzListRemove(list, list->nItem - 1);
}
