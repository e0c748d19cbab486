// Inserting a copy of a text into a string list, growing the block by
// doubling until the copy, its pointer and any filler items fit.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "list_block.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

using zarncore::kListItemSize;

// Free bytes the list can reach by doubling without its size passing
// INT_MAX; what needs more can never be inserted.
long long ReachableFree(const YLIBSZLIST *list) {
  long long size = list->cbSize;
  while (size <= INT_MAX / 2) size *= 2;
  return size - (list->cbSize - list->cbFree);
}

// Where a sorted list puts the text: at an equal item, or where it belongs.
int SortedIndex(YLIBSZLIST *list, const char *text) {
  int at = YLIBCSzListBinarySearch(list, list->nItem - 1, 0, text,
                                   list->sortMode == YLIBC_SZLIST_SORTED_NOCASE);
  return at < 0 ? ~at : at;
}

void PlaceItem(YLIBSZLIST *list, int index, char *copy) {
  if (index < list->nItem) {
    memmove(&list->item[index + 1], &list->item[index],
            static_cast<size_t>(list->nItem - index) * sizeof(char *));
    list->nItem += 1;
  } else {
    for (int i = list->nItem; i < index; ++i) list->item[i] = list->pEmpty;
    list->nItem = index + 1;
  }
  list->item[index] = copy;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCSzListInsert(YLIBSZLIST **pList, int index, const char *text) {
  if (pList == nullptr || *pList == nullptr || text == nullptr || index < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  YLIBSZLIST *list = *pList;
  if (list->sortMode == YLIBC_SZLIST_SORTED || list->sortMode == YLIBC_SZLIST_SORTED_NOCASE) {
    index = SortedIndex(list, text);
  }
  size_t length = strlen(text) + 1;
  long long fillers = index > list->nItem ? static_cast<long long>(index) - list->nItem : 0;
  long long room = static_cast<long long>(length) + kListItemSize + kListItemSize * fillers;
  if (room > ReachableFree(list)) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The text may be an item of this very list: growing frees the old block,
  // so it is copied aside first.
  std::unique_ptr<char, decltype(&free)> aside(nullptr, free);
  if (list->cbFree < room) {
    aside.reset(strdup(text));
    if (aside == nullptr) {
      YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    text = aside.get();
  }
  while (list->cbFree < room) {
    YLIBSZLIST *grown = YLIBCSzListExpand(list);
    if (grown == nullptr) return -1;
    *pList = list = grown;
  }
  list->pStrBottom -= length;
  memmove(list->pStrBottom, text, length);
  PlaceItem(list, index, list->pStrBottom);
  list->cbFree -= static_cast<int>(room);
  return index;
}

extern "C" ZARNCORE_API int YLIBCSzListPush(YLIBSZLIST **pList, const char *text) {
  if (pList == nullptr || *pList == nullptr || text == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return YLIBCSzListInsert(pList, (*pList)->nItem, text);
}

extern "C" ZARNCORE_API int YLIBCSzListInsertHead(YLIBSZLIST **pList, const char *text) {
  if (pList == nullptr || *pList == nullptr || text == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return YLIBCSzListInsert(pList, 0, text);
}
