/*
 * The boot lock (one System V semaphore shared by every process), the
 * mounting of a boot partition while it is held, and the geometry of an MTD
 * flash device.
 */
#ifndef ZARN_BOOT_H
#define ZARN_BOOT_H

#include <mtd/mtd-user.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* lock 1: takes the lock and mounts szDevice (NULL: "/dev/zarnboot2") at
 * "/tmp/bootmnt", 0 or -1 (lock given back). When the lock cannot be had
 * (ZARNBootSemGet fails, after up to about 30 s) it is -1 and nothing is
 * mounted: the partition is never mounted without the lock. Other values
 * unmount what this process's lock form mounted and give back the lock it
 * holds: always 0. */
ZARNCORE_API int ZARNBootLockSet(const char *szDevice, int lock);
ZARNCORE_API int ZARNBootPart1Lock(void);
ZARNCORE_API int ZARNBootPart1Unlock(void);
ZARNCORE_API int ZARNBootPart2Lock(void);
ZARNCORE_API int ZARNBootPart2Unlock(void);
/* The same with "/dev/zarnboot1" at "/boot/efi". */
ZARNCORE_API int ZARNBootEfiLockSet(int lock);

/* Takes the semaphore (blocking) and sets the install flag: 1 held, 0 not
 * (also when ZARNBootSemGet fails). A holder is waited for without a bound;
 * a set at 0 that its creator never set free (sem_otime 0) only as long as
 * ZARNBootSemGet says, then it is removed and made again. Only the lock's
 * own set is held: one that took its id after it was removed is given back
 * and the lock taken anew. */
ZARNCORE_API int ZARNBootLock(void);
/* Clears the install flag and gives the semaphore back: 1, or 0 when the
 * flag could not be cleared or this process does not hold the lock (then
 * nothing is changed). */
ZARNCORE_API int ZARNBootUnlock(void);
/* Opens or creates the semaphore: 1 with its id stored, 0 on failure. Root's
 * own set is tried again while a local user's set stands at the key or the
 * semaphore table is full, for up to about 30 s before it fails: the call
 * may take that long. A new set is given its first value with semop, so
 * that a set whose creator ended before that can be told by its sem_otime
 * of 0; the value goes only to a set that is still the lock (its key, owner
 * and creator root) and never operated on, and one that is no longer the
 * lock after it is counted as gone and tried again. A take removes a set
 * never set free once it is 2 s old by its creation time (sem_ctime, whole
 * seconds, so 2 to 3 s) and the taker has itself waited 2 s on the
 * monotonic clock; a process on an older core library that waits on that
 * set then sees its semop fail with EIDRM. Each try may fork a short-lived
 * child (YLIBCOwnSemSet). */
ZARNCORE_API int ZARNBootSemGet(int *pSemId);
/* Gives the semaphore back: 1 done, 0 failed. */
ZARNCORE_API int ZARNBootSemSignal(void);
/* Creates szDir (mode 0700) and mounts szDevice there (ext2, then vfat):
 * 0 or -1. A szDir that is a link, or a folder that is not root's or that
 * others may write, is refused. */
ZARNCORE_API int ZARNBootDeviceMount(const char *szDevice, const char *szDir);
ZARNCORE_API int ZARNPlatformIsX86(void);

/* MEMGETINFO of an MTD device into pInfo (cbInfo bytes, at least 32): 0 or -1. */
ZARNCORE_API int ZARNMTDGetDeviceInfo(const char *szPath, struct mtd_info_user *pInfo,
                                      int cbInfo);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_BOOT_H */
