/* The public headers are C-compatible: this file only has to compile as C. */
#include "ylibc_cred.h"
#include "ylibc_error.h"
#include "ylibc_lock.h"
#include "ylibc_popen.h"
#include "ylibc_proc.h"

int ZemCoreHeadersCompileAsC(void) { return YLIBC_ERR_FORK + YLIBC_FORK_DOUBLE; }
