// The boot lock's semaphore: one set with a fixed key, shared by every
// process that works on a boot partition. Its creator sets it free; a
// process that finds it before that waits on the value 0 until it is set.
// A creator that cannot set it removes it again: a set left at 0 would
// hold the lock for ever, with nobody to give it back.

#include <sys/sem.h>

#include <cerrno>

#include "zarn_boot.h"

namespace {
constexpr key_t kBootSemKey = 0x9335808;
}

extern "C" ZARNCORE_API int ZARNBootSemGet(int *pSemId) {
  if (pSemId == nullptr) return 0;
  int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    if (semctl(id, 0, SETVAL, 1) != 0) {
      semctl(id, 0, IPC_RMID);
      return 0;
    }
  } else {
    if (errno != EEXIST) return 0;
    id = semget(kBootSemKey, 1, 0666);
    if (id < 0) return 0;
  }
  *pSemId = id;
  return 1;
}
