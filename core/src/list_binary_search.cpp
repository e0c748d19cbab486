// Searching a sorted string list.

#include <cstring>

#include "ylibc_error.h"
#include "ylibc_list.h"
#include "ylibc_unicode.h"

extern "C" ZARNCORE_API int YLIBCSzListBinarySearch(YLIBSZLIST *list, int high, int low,
                                                    const char *text, int caseInsensitive) {
  if (list == nullptr || text == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A range outside the list would read past the item array.
  if (high >= list->nItem) high = list->nItem - 1;
  if (low < 0) low = 0;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    int cmp = caseInsensitive != 0 ? YLIBCUnicodeUTF8StrCaseCmp(text, list->item[mid])
                                   : strcmp(text, list->item[mid]);
    // A -2 from the case-insensitive compare ends the search at once, answering ~low.
    if (cmp == -2 && caseInsensitive != 0) return ~low;
    if (cmp < 0) {
      high = mid - 1;
    } else if (cmp > 0) {
      low = mid + 1;
    } else {
      return mid;
    }
  }
  // For items "b","d" and text "c", low ends at 1 and ~1 is -2, which ~ turns back into the
  // insertion point.
  return ~low;
}
