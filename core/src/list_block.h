// The layout rules of a string list block shared by the list modules.
#pragma once

#include "ylibc_list.h"

namespace zarncore {

constexpr int kListHeaderSize = static_cast<int>(sizeof(YLIBSZLIST));
constexpr int kListItemSize = static_cast<int>(sizeof(char *));

// Makes the block of size bytes an empty list: no items, no texts, the last
// byte the shared empty text.
inline void FormatListBlock(YLIBSZLIST *list, int size, int sortMode) {
  char *block = reinterpret_cast<char *>(list);
  list->cbSize = size;
  list->nItem = 0;
  list->cbFree = size - kListHeaderSize;
  list->sortMode = sortMode;
  list->pStrBottom = block + size;
  list->pEmpty = block + size - 1;
  *list->pEmpty = '\0';
}

}  // namespace zarncore
