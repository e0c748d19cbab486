// The boot lock's semaphore: one set with a fixed key, shared by every
// process that works on a boot partition. Its creator sets it free; a
// process that finds it before that waits on the value 0 until it is set.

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
    if (semctl(id, 0, SETVAL, 1) != 0) return 0;
  } else {
    if (errno != EEXIST) return 0;
    id = semget(kBootSemKey, 1, 0666);
    if (id < 0) return 0;
  }
  *pSemId = id;
  return 1;
}
