// Taking and giving back the boot lock's semaphore, both with SEM_UNDO so the
// kernel gives the lock back for a holder that ends without releasing it.
//
// Releases also come from processes that never took the lock (a release
// after a failed take, a second release of the other partition). Only the
// holder gives the semaphore back, so such a release cannot make the lock
// free twice over. The holder is remembered by process id: a forked child
// inherits the memory but not the semaphore adjustment.
//
// A take waits until root's set can be had (ZARNBootSemGet); a give-back
// looks once and never waits: the holder's set is root's and stands, and a
// release from one who holds nothing has nothing to give back.

#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "boot_sem.h"
#include "zarn_boot.h"

namespace {

pid_t gHolder = 0;

// These lines carry no module prefix; errno still tells the caller why.
__attribute__((format(printf, 1, 2))) void LogKeepingErrno(const char *format, ...) {
  int error = errno;
  va_list args;
  va_start(args, format);
  vsyslog(LOG_ERR, format, args);
  va_end(args);
  errno = error;
}

int Op(int semId, short delta) {
  struct sembuf op = {0, delta, SEM_UNDO};
  int rc;
  do {
    rc = semop(semId, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) LogKeepingErrno("semop fail semid %d errno %d\n", semId, errno);
  return rc == 0;
}

int SemId(int *semId, int (*get)(int *)) {
  if (get(semId)) return 1;
  LogKeepingErrno("ZARNBootSemGet fail\n");
  return 0;
}

}  // namespace

int BootSemWait() {
  int semId;
  if (!SemId(&semId, ZARNBootSemGet) || !Op(semId, -1)) return 0;
  gHolder = getpid();
  return 1;
}

bool BootSemHeld() { return gHolder == getpid(); }

extern "C" ZARNCORE_API int ZARNBootSemSignal(void) {
  int semId;
  if (!SemId(&semId, BootSemGetOnce)) return 0;
  if (!BootSemHeld()) return 1;
  if (!Op(semId, 1)) return 0;
  gHolder = 0;
  return 1;
}
