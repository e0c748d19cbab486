// Taking the boot lock's semaphore. Internal to the core library.
#pragma once

#include <sys/sem.h>

// Whether the set at semId is still the boot lock (the lock's key, its
// owner and creator root), its state read into *ds. False with errno EIDRM
// when the set is gone or another set has its id now: a set removed as
// never set free while this process was held up gives its id to the next
// set made, a local user's too, and root reaches even their 0600 set, so
// only these marks tell the lock from it. Otherwise the errno of the look.
bool BootSemStat(int semId, struct semid_ds *ds);

// One try at root's set, without waiting: 1 with the id stored, 0 when it
// cannot be had now (errno tells why).
int BootSemGetOnce(int *pSemId);

// Why root's set could not be had, for a log line, from the errno of a
// failed ZARNBootSemGet.
const char *BootSemCause(int error);

// Waits for the semaphore and takes it: 1 held, 0 failed (logged; errno
// tells why). A holder is waited for without a bound; a set never set free
// only until it is ZARN_BOOT_FIRST_VALUE_WAIT_MS old by its creation time
// and the taker has waited that long itself, then it is made again.
int BootSemWait();
// Whether this process holds the semaphore.
bool BootSemHeld();

// Takes the lock for a mount of device: 1 with the semaphore held, 0 when
// it cannot be had (logged, the cause named). Unlike ZARNBootLock, a failed
// install-flag write keeps the lock: the partition is still mounted, and
// never without the lock.
int BootLockForMount(const char *device);
