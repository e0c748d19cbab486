// Finding an item equal to a text.

#include <cstring>

#include "ylibc_error.h"
#include "ylibc_list.h"

extern "C" ZARNCORE_API int YLIBCSzListFind(YLIBSZLIST *list, const char *text) {
  // Sorting without case is refused, because the binary search below compares with case.
  if (list == nullptr || text == nullptr || list->sortMode == YLIBC_SZLIST_SORTED_NOCASE) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (list->sortMode == YLIBC_SZLIST_SORTED) {
    int at = YLIBCSzListBinarySearch(list, list->nItem - 1, 0, text, 0);
    return at < 0 ? -1 : at;
  }
  for (int i = 0; i < list->nItem; ++i) {
    // Filler items point at the shared empty text and are skipped, so "" matches only an inserted
    // empty text.
    if (list->item[i] != list->pEmpty && strcmp(list->item[i], text) == 0) return i;
  }
  return -1;
}
