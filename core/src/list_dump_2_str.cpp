// Joining the items of a string list into a caller's buffer.

#include <cstring>

#include "ylibc_error.h"
#include "ylibc_list.h"
#include "ylibc_log.h"

extern "C" ZARNCORE_API int YLIBCSzListDump2Str(YLIBSZLIST *list, const char *separator, char *buf,
                                                int size) {
  if (list == nullptr || separator == nullptr || buf == nullptr || size <= 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    YLIBC_LOG(LOG_ERR, "Parameter error");
    return -1;
  }
  // Zero-filling first keeps buf NUL-terminated after any copy, even when the join fails partway.
  memset(buf, 0, static_cast<size_t>(size));
  size_t separatorLength = strlen(separator);
  size_t total = 0;
  for (int i = 0; i < list->nItem; ++i) {
    size_t itemLength = strlen(list->item[i]);
    size_t step = itemLength + (i > 0 ? separatorLength : 0);
    // Using >= keeps one byte for the NUL: "ab" and "cd" with "," need 5 bytes of text, so size 6
    // succeeds and size 5 fails.
    if (total + step >= static_cast<size_t>(size)) {
      YLIBC_ERR_SET(YLIBC_ERR_NO_ROOM);
      return -1;
    }
    if (i > 0) memcpy(buf + total, separator, separatorLength);
    memcpy(buf + total + step - itemLength, list->item[i], itemLength);
    total += step;
  }
  // The length excludes the NUL; an empty list returns 0.
  return static_cast<int>(total);
}
