// The boot lock's semaphore: one set with a fixed key, shared by every
// process that works on a boot partition. Only root works on boot
// partitions, so the set is root's alone (0600): a set that anyone else made
// at this key could be taken and never given back, and is removed and made
// again (YLIBCOwnSemSet). A set that root made is never removed: another
// updater, or a program of the running system whose older library makes the
// set 0666, may hold it. Such a set is narrowed to 0600 in place.
//
// Its creator sets it free; a process that finds it before that waits on the
// value 0 until it is set. A creator that cannot set it removes it again: a
// set left at 0 would hold the lock for ever, with nobody to give it back.

#include <sys/sem.h>

#include "ylibc_own.h"
#include "zarn_boot.h"

namespace {
constexpr key_t kBootSemKey = 0x9335808;
}

extern "C" ZARNCORE_API int ZARNBootSemGet(int *pSemId) {
  if (pSemId == nullptr) return 0;
  int created = 0;
  int id = YLIBCOwnSemSet(kBootSemKey, 1, 0600, &created);
  if (id < 0) return 0;
  if (created != 0 && semctl(id, 0, SETVAL, 1) != 0) {
    semctl(id, 0, IPC_RMID);
    return 0;
  }
  *pSemId = id;
  return 1;
}
