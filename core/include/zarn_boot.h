/*
 * The boot lock (one System V semaphore shared by every process), the
 * mounting of a boot partition while it is held, and the geometry of an MTD
 * flash device.
 */
#ifndef ZARN_BOOT_H
#define ZARN_BOOT_H

#include <mtd/mtd-user.h>

#include "zarncore_api.h"

/* How ZARNBootSemGet tries again while root's set cannot be had: the first
 * wait, each wait after it twice the last up to the cap, and the time after
 * which it fails rather than wait again. A holder is not counted: a set that
 * stands is had at once, and its holder is waited for in the take. */
#define ZARN_BOOT_SEM_FIRST_RETRY_MS 50
#define ZARN_BOOT_SEM_RETRY_CAP_MS 5000
#define ZARN_BOOT_SEM_BOUND_MS 30000

/* How long after its creation a set may still get its first value. Its
 * creator gives it right after making it, or, where a child of the creator
 * made the set (YLIBCOwnSemSet), as soon as the child has reported and been
 * reaped: within milliseconds either way, so a set that has gone seconds
 * without one lost its creator. */
#define ZARN_BOOT_FIRST_VALUE_WAIT_MS 2000

#ifdef __cplusplus
extern "C" {
#endif

/* lock 1: takes the lock and mounts szDevice (NULL: "/dev/zarnboot2") at
 * "/tmp/bootmnt", 0 or -1 (lock given back). When the lock cannot be had
 * (ZARNBootSemGet fails, after up to ZARN_BOOT_SEM_BOUND_MS) it is -1 and
 * nothing is mounted: the partition is never mounted without the lock.
 * Other values unmount what this process's lock form mounted and give back
 * the lock it holds: always 0. */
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
 * semaphore table is full (after ZARN_BOOT_SEM_FIRST_RETRY_MS, each wait
 * twice the last up to ZARN_BOOT_SEM_RETRY_CAP_MS), for up to
 * ZARN_BOOT_SEM_BOUND_MS before it fails: the call may take that long. A new set is given its first value with semop, so
 * that a set whose creator ended before that can be told by its sem_otime
 * of 0; the value goes only to a set that is still the lock (its key, owner
 * and creator root) and never operated on, and one that is no longer the
 * lock after it is counted as gone and tried again. A take removes a set
 * never set free once it is ZARN_BOOT_FIRST_VALUE_WAIT_MS old by its
 * creation time (sem_ctime, whole seconds, so up to a second more; a
 * creation time ahead of the wall clock, which was stepped back since,
 * counts as old) and the taker has itself waited as long on the monotonic
 * clock. A process on an older core library that waits on that set then
 * sees its semop fail with EIDRM: its ZARNBootLock logs the failure and
 * returns 0, and its ZARNBootLockSet mounts the partition all the same,
 * without the lock. Each try may fork a short-lived child (YLIBCOwnSemSet). */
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
