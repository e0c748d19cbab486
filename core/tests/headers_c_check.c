/* The public headers are C-compatible: this file only has to compile as C. */
#include "ylibc_checksum.h"
#include "ylibc_cred.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_fs_info.h"
#include "ylibc_hash.h"
#include "ylibc_list.h"
#include "ylibc_lock.h"
#include "ylibc_pid_file.h"
#include "ylibc_popen.h"
#include "ylibc_probe.h"
#include "ylibc_proc.h"
#include "ylibc_servicectl.h"
#include "ylibc_system.h"
#include "ylibc_unicode.h"
#include "ylibc_volume.h"

int ZemCoreHeadersCompileAsC(void) { return YLIBC_ERR_FORK + YLIBC_FORK_DOUBLE; }
