/* The public headers must compile as C; the list block must have the same
 * layout there as in C++. */
#include <stddef.h>

#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_hash.h"
#include "ylibc_list.h"
#include "ylibc_pid_file.h"
#include "ylibc_probe.h"
#include "ylibc_servicectl.h"
#include "ylibc_unicode.h"

int zarncore_list_item_offset_from_c(void) { return (int)offsetof(YLIBSZLIST, item); }
