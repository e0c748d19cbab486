/*
 * Where the system partition lives, how one partition of a disk is laid
 * out, and whether the system runs as a node of a high-availability pair.
 */
#ifndef ZARN_DISK_H
#define ZARN_DISK_H

#include <stdint.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The block device of the system partition into szDevPath: 0 or -1. */
ZARNCORE_API int ZARNDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
/* Partition iPart of szDisk ("sda" or "/dev/sda"): its size in sectors, its
 * first sector and its type id; -1 on any failure. */
ZARNCORE_API long RCPartitionConfigs(int iPart, const char *szDisk, uint64_t *pStart,
                                     uint64_t *pId);
/* 1 when the system runs in an HA pair, else 0. */
ZARNCORE_API int ZARNHAIsRunning(void);
/* 1 when HA runs and this node holds the active role, else 0. */
ZARNCORE_API int ZARNHAIsActive(void);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_DISK_H */
