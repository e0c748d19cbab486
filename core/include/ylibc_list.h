/*
 * String lists: one growable heap block holding a 32-byte header, the array
 * of item pointers right after it, and copies of the texts packed downwards
 * from the block's end. A whole list is freed with one call. Other programs
 * read item i straight from the block, so the layout below is fixed.
 */
#ifndef YLIBC_LIST_H
#define YLIBC_LIST_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values of sortMode. */
enum {
  YLIBC_SZLIST_UNSORTED = 0,       /* insertion order */
  YLIBC_SZLIST_SORTED = 1,         /* kept sorted by strcmp */
  YLIBC_SZLIST_SORTED_NOCASE = 16  /* kept sorted by YLIBCUnicodeUTF8StrCaseCmp */
};

typedef struct YLIBSZLIST {
  int cbSize;       /* bytes of the whole block: at least 512, doubled at each growth */
  int nItem;        /* number of items */
  int cbFree;       /* bytes free between the item array and pStrBottom */
  int sortMode;     /* one of YLIBC_SZLIST_* */
  char *pStrBottom; /* lowest copied text; one past the block's end while none */
  char *pEmpty;     /* the block's last byte, always NUL: the text of filler items */
  char *item[];     /* item pointers, nItem of them */
} YLIBSZLIST;

ZARNCORE_API YLIBSZLIST *YLIBCSzListAlloc(int size);
ZARNCORE_API void YLIBCSzListFree(YLIBSZLIST *list);
ZARNCORE_API const char *YLIBCSzListGet(YLIBSZLIST *list, int i);
ZARNCORE_API int YLIBCSzListInsert(YLIBSZLIST **pList, int index, const char *text);
ZARNCORE_API int YLIBCSzListPush(YLIBSZLIST **pList, const char *text);
ZARNCORE_API int YLIBCSzListInsertHead(YLIBSZLIST **pList, const char *text);
ZARNCORE_API int YLIBCSzListFind(YLIBSZLIST *list, const char *text);
ZARNCORE_API int YLIBCSzListBinarySearch(YLIBSZLIST *list, int high, int low, const char *text,
                                         int caseInsensitive);
ZARNCORE_API char *YLIBCSzListRemove(YLIBSZLIST *list, int i);
ZARNCORE_API char *YLIBCSzListRemoveHead(YLIBSZLIST *list);
ZARNCORE_API char *YLIBCSzListRemoveTail(YLIBSZLIST *list);
ZARNCORE_API void YLIBCSzListRemoveAll(YLIBSZLIST *list);
ZARNCORE_API YLIBSZLIST *YLIBCSzListExpand(YLIBSZLIST *list);
ZARNCORE_API int YLIBCSzListDump2Str(YLIBSZLIST *list, const char *separator, char *buf, int size);

/* Splits text at any byte of delimiters and pushes the non-empty tokens. */
ZARNCORE_API int YLIBCStrTok(const char *text, const char *delimiters, YLIBSZLIST **pList);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_LIST_H */
