// Emptying a string list; it keeps its block, size and mode.

#include "list_block.h"
#include "ylibc_list.h"

extern "C" ZARNCORE_API void YLIBCSzListRemoveAll(YLIBSZLIST *list) {
  if (list == nullptr) return;
  zarncore::FormatListBlock(list, list->cbSize, list->sortMode);
}
