/*
 * String hash: an opaque map from key texts to value texts that keeps its
 * keys in the order they were first put in, so whatever is written from it
 * comes out the same way every time.
 */
#ifndef YLIBC_HASH_H
#define YLIBC_HASH_H

#include "ylibc_list.h"
#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct YLIBSZHASH YLIBSZHASH;

/* A new empty hash, or NULL (0x0200); size is a hint of the number of keys. */
ZARNCORE_API YLIBSZHASH *YLIBCSzHashAlloc(int size);
/* The value of key, or NULL when absent; it keeps its address until the
 * hash is emptied or freed, whatever is added meanwhile. */
ZARNCORE_API const char *YLIBCSzHashGetValue(YLIBSZHASH *hash, const char *key);
/* Empties *pList and fills it with the keys in order; the number of keys or -1. */
ZARNCORE_API int YLIBCSzHashEnumKey(YLIBSZHASH *hash, YLIBSZLIST **pList);
/* Empties the hash, which stays usable; 0, or -1 for a null hash. */
ZARNCORE_API int YLIBCHashRemoveAll(YLIBSZHASH *hash);
/* Releases the hash; a null hash is allowed. */
ZARNCORE_API void YLIBCSzHashFree(YLIBSZHASH *hash);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_HASH_H */
