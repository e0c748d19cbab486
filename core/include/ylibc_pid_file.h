/*
 * Pid files of daemons that must run only once: the file holds the owner's
 * process id as a decimal number and a newline.
 */
#ifndef YLIBC_PID_FILE_H
#define YLIBC_PID_FILE_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the process that holds the pid file locked, or else the one it
 * names, is alive and is not the caller; 0 otherwise (no file, no number, a
 * dead process); -1 for a null path. */
ZARNCORE_API int YLIBCProcAliveByPidFile(const char *path);
/* Writes the caller's process id into the pid file and keeps the file locked
 * until the caller ends, so that of two daemons started together only one
 * gets it; 0, or -1 (0x0800 when another live process holds it). */
ZARNCORE_API int YLIBCProcPidFileCreate(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_PID_FILE_H */
