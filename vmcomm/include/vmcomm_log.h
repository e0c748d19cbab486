/*
 * System log lines of the channel's modules: "module:line message", the
 * form that the core library writes (ylibc_log.h).
 */
#ifndef VMCOMM_LOG_H
#define VMCOMM_LOG_H

#include "ylibc_log.h"

#ifdef __cplusplus
#define VMCOMM_LOG YLIBC_LOG
#endif

#endif /* VMCOMM_LOG_H */
