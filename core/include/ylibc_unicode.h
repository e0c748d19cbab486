/*
 * Unicode case handling: full upper-casing and case-insensitive comparison
 * of UTF-8 texts with the root-locale collator.
 */
#ifndef YLIBC_UNICODE_H
#define YLIBC_UNICODE_H

#include <unicode/ucol.h>
#include <unicode/umachine.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte length of the upper-cased text (also when it did not fit dst); -1. */
ZARNCORE_API int YLIBCUnicodeUTF8StrUpper(const char *src, char *dst, int size);
/* Upper-cases src into the heap block *pDst of capacity code units, which
 * may be replaced by a larger one; the length in code units, or -1. */
ZARNCORE_API int YLIBCUnicodeUTF16StrUpper(const UChar *src, UChar **pDst, int capacity);
/* -1, 0 or 1 as a sorts before, equal to or after b, ignoring case; -2 on failure. */
ZARNCORE_API int YLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b);
/* The process's root-locale collator, opened on first use and never closed. */
ZARNCORE_API UCollator *YLIBCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_UNICODE_H */
