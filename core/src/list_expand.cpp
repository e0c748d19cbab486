// Growing a string list to twice its size. The texts are repacked from the
// new block's end, which is the one moment the texts of removed items are
// given back; filler items stay filler items of the new block.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "list_block.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

extern "C" ZARNCORE_API YLIBSZLIST *YLIBCSzListExpand(YLIBSZLIST *list) {
  if (list == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  if (list->cbSize > INT_MAX / 2) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  int size = list->cbSize * 2;
  YLIBSZLIST *grown = static_cast<YLIBSZLIST *>(malloc(static_cast<size_t>(size)));
  if (grown == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  zarncore::FormatListBlock(grown, size, list->sortMode);
  grown->nItem = list->nItem;
  for (int i = 0; i < list->nItem; ++i) {
    grown->cbFree -= zarncore::kListItemSize;
    if (list->item[i] == list->pEmpty) {
      grown->item[i] = grown->pEmpty;
      continue;
    }
    int length = static_cast<int>(strlen(list->item[i])) + 1;
    grown->pStrBottom -= length;
    memcpy(grown->pStrBottom, list->item[i], static_cast<size_t>(length));
    grown->item[i] = grown->pStrBottom;
    grown->cbFree -= length;
  }
  free(list);
  return grown;
}
