// Releasing a string list: one block holds everything.

#include <cstdlib>

#include "ylibc_list.h"

extern "C" ZARNCORE_API void YLIBCSzListFree(YLIBSZLIST *list) { free(list); }
