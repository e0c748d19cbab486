// The boot lock's semaphore: one set with a fixed key, shared by every
// process that works on a boot partition. Only root works on boot
// partitions, so the set is root's alone (0600): a set that anyone else made
// at this key could be taken and never given back, and is removed and made
// again (YLIBCOwnSemSet). A set that root made is never removed: another
// updater, or a program of the running system whose older library makes the
// set 0666, may hold it. Such a set is narrowed to 0600 in place.
//
// Its creator sets it free with a semop of +1, never with SETVAL: only an
// operation stamps the set's last-operation time (sem_otime), so a set at 0
// whose time is still 0 was never set free, and nobody holds it. That is
// what a creator killed between its creation and its first value leaves;
// a take waits for such a set's first value only for a while, then removes
// it and makes it again (BootSemWait). A creator that cannot set it free
// removes it itself: a set left at 0 would hold the lock, with nobody to
// give it back. A creator held up before its first value (a stop, a
// debugger, a frozen cgroup) may find its set removed by such a take and
// its id given to another set, even a local user's that root's operations
// reach: it gives the value only to the lock's own set that no operation
// has touched yet, and looks again after it, since the set may have been
// swapped in between. The value on a swapped set does no harm (it is not
// the lock); the creator counts its set as gone and starts over.
//
// Root's set may not be to be had at once: a local user may keep creating
// sets at the key, or keep the system's semaphore table full. So it is tried
// again, after ZARN_BOOT_SEM_FIRST_RETRY_MS, each wait twice the last up to
// ZARN_BOOT_SEM_RETRY_CAP_MS, for at most ZARN_BOOT_SEM_BOUND_MS. A user's
// race is won within a few tries (once root's set stands, it is never
// removed); what still stands in the way after that is lasting, and the
// caller fails rather than wait for ever.

#include <sys/sem.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "boot_sem.h"
#include "sem_arg.h"
#include "ylibc_log.h"
#include "ylibc_own.h"
#include "ylibc_retry_log.h"
#include "zarn_boot.h"

namespace {

constexpr key_t kBootSemKey = 0x9335808;

// Whether the new set at id is still the one this process made: the lock,
// and never operated on. errno EIDRM when not.
bool StillNew(int id) {
  struct semid_ds ds;
  if (!BootSemStat(id, &ds)) return false;
  if (ds.sem_otime == 0) return true;
  errno = EIDRM;
  return false;
}

// The first value of a new set: +1 without SEM_UNDO, since the set stays
// free after its creator ends. A set that cannot be set free is removed,
// and ECANCELED tells that trying again would not help. One that is gone
// before its first value, or after it, was removed by a take that waited
// for that value in vain (this process was held up that long): EIDRM, and
// the next try makes it again.
bool SetFreeFirst(int id) {
  if (!StillNew(id)) return false;
  struct sembuf first = {0, 1, 0};
  if (semop(id, &first, 1) != 0) {
    if (errno == EIDRM || errno == EINVAL) {
      errno = EIDRM;
      return false;
    }
    semctl(id, 0, IPC_RMID);
    errno = ECANCELED;
    return false;
  }
  struct semid_ds ds;
  return BootSemStat(id, &ds);
}

}  // namespace

bool BootSemStat(int semId, struct semid_ds *ds) {
  SemArg arg;
  arg.buf = ds;
  if (semctl(semId, 0, IPC_STAT, arg) != 0) {
    if (errno == EINVAL) errno = EIDRM;
    return false;
  }
  const struct ipc_perm &perm = ds->sem_perm;
  if (perm.__key == kBootSemKey && perm.uid == 0 && perm.cuid == 0) return true;
  errno = EIDRM;
  return false;
}

int BootSemGetOnce(int *pSemId) {
  int created = 0;
  int id = YLIBCOwnSemSet(kBootSemKey, 1, 0600, &created);
  if (id < 0) return 0;
  if (created != 0 && !SetFreeFirst(id)) return 0;
  *pSemId = id;
  return 1;
}

// The tries are one retry episode: its failure is logged when it begins,
// and a user who keeps it failing gets no line for each try.
extern "C" ZARNCORE_API int ZARNBootSemGet(int *pSemId) {
  if (pSemId == nullptr) return 0;
  using std::chrono::milliseconds;
  auto giveUp = std::chrono::steady_clock::now() + milliseconds(ZARN_BOOT_SEM_BOUND_MS);
  YLIBCRetryLogBegin();
  int got = 0;
  for (milliseconds wait(ZARN_BOOT_SEM_FIRST_RETRY_MS);;
       wait = std::min(2 * wait, milliseconds(ZARN_BOOT_SEM_RETRY_CAP_MS))) {
    YLIBCRetryLogTry();
    got = BootSemGetOnce(pSemId);
    if (got || errno == ECANCELED || std::chrono::steady_clock::now() + wait > giveUp) break;
    int cause = errno;
    if (YLIBCRetryLogFailed() == 1) {
      YLIBC_LOG(LOG_ERR, "boot lock semaphore not had (%s): trying again in %lld ms",
                BootSemCause(cause), static_cast<long long>(wait.count()));
    }
    std::this_thread::sleep_for(wait);
    errno = cause;
  }
  YLIBCRetryLogEnd();
  return got;
}

const char *BootSemCause(int error) {
  switch (error) {
    case ENOSPC: return "the system's semaphore table is full";
    case EEXIST: return "its key is taken again and again";
    default: return strerror(error);
  }
}
