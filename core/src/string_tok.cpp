// Splitting a text into the tokens of a string list.

#include <cstdlib>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"

// Appends to the list without emptying it first; on a failed push the tokens already added stay
// there and -1 is returned.
extern "C" ZARNCORE_API int YLIBCStrTok(const char *text, const char *delimiters,
                                        YLIBSZLIST **pList) {
  if (text == nullptr || delimiters == nullptr || pList == nullptr || *pList == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The separator writes NULs into the text it walks, so it works on a copy.
  char *copy = strdup(text);
  if (copy == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  int count = 0;
  char *cursor = copy;
  // Empty tokens are skipped: "a,,b" with "," pushes 2.
  while (char *token = YLIBCStrSep(&cursor, delimiters)) {
    if (YLIBCSzListPush(pList, token) < 0) {
      count = -1;
      break;
    }
    ++count;
  }
  free(copy);
  return count;
}
