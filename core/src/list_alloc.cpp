// Making a new empty string list.

#include <cstdlib>

#include "list_block.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {
constexpr int kMinSize = 512;
}

extern "C" ZARNCORE_API YLIBSZLIST *YLIBCSzListAlloc(int size) {
  // Any size below 512 is raised to 512, zero and negative included; a request for 100 bytes gets
  // a 512-byte block.
  if (size < kMinSize) size = kMinSize;
  YLIBSZLIST *list = static_cast<YLIBSZLIST *>(malloc(static_cast<size_t>(size)));
  if (list == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The new list is unsorted, so YLIBCSzListInsert puts texts at the caller's index instead of a
  // searched one.
  zarncore::FormatListBlock(list, size, YLIBC_SZLIST_UNSORTED);
  return list;
}
