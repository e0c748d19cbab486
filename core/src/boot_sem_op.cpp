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
//
// A set at 0 that no operation ever touched (sem_otime 0) was never set
// free: its creator ended between the call that made it and the one that
// gives its first value, or is between the two right now. Nobody holds such
// a set. The take waits for its first value in the kernel, as for a holder,
// but only until the set is older than kFirstValueWait; then it removes the
// set and the key is tried again, which makes it afresh. The taker never
// gives such a set a value itself: a creator that is only slow would add
// its own +1 after it, and two could hold the lock. A slow creator that
// comes after the removal finds its set gone and starts over. Only a
// creator held up for the whole wait whose +1 lands in the instant between
// the taker's last look and its removal, with a third process taking the
// lock in that same instant, could still get past: the kernel removes no
// set on condition of its time.

#include <sys/sem.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>

#include "boot_sem.h"
#include "sem_arg.h"
#include "ylibc_log.h"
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

bool Gone(int error) { return error == EIDRM || error == EINVAL; }

enum class SetState { kGone, kSetFree, kNeverFree };

// What the set went through. For one never set free, *left tells how many
// seconds it may still wait for its first value. The value is read before
// the time: a set found at 0 whose time is still 0 afterwards had no
// operation in between either.
SetState Look(int semId, long *left) {
  int value = semctl(semId, 0, GETVAL);
  struct semid_ds ds;
  SemArg arg;
  arg.buf = &ds;
  if (value < 0 || semctl(semId, 0, IPC_STAT, arg) != 0) {
    // Any other failure is the take's to report.
    return Gone(errno) ? SetState::kGone : SetState::kSetFree;
  }
  // An older library sets a new set free with SETVAL, which leaves the time.
  if (value != 0 || ds.sem_otime != 0) return SetState::kSetFree;
  // The creation time counts whole seconds: one more makes the whole wait.
  long wait = static_cast<long>(kFirstValueWait.count()) + 1;
  *left = std::min(wait, static_cast<long>(ds.sem_ctime) + wait - static_cast<long>(time(nullptr)));
  return SetState::kNeverFree;
}

void RemoveNeverFree(int semId) {
  if (semctl(semId, 0, IPC_RMID) == 0) {
    YLIBC_LOG(LOG_WARNING, "removed boot lock semaphore %d: its creator never set it free", semId);
  }
}

// 1 taken, 0 failed (logged), -1 the set is gone (removed here as never set
// free, or by another taker): the key is to be tried again.
int Take(int semId) {
  for (;;) {
    long left = 0;
    switch (Look(semId, &left)) {
      case SetState::kGone: return -1;
      case SetState::kSetFree: return Op(semId, -1) ? 1 : 0;
      case SetState::kNeverFree: break;
    }
    if (left <= 0) {
      RemoveNeverFree(semId);
      return -1;
    }
    struct sembuf take = {0, -1, SEM_UNDO};
    struct timespec timeout = {left, 0};
    if (semtimedop(semId, &take, 1, &timeout) == 0) return 1;
    if (Gone(errno)) return -1;
    if (errno != EAGAIN && errno != EINTR) {
      LogKeepingErrno("semop fail semid %d errno %d\n", semId, errno);
      return 0;
    }
  }
}

}  // namespace

int BootSemWait() {
  for (;;) {
    int semId;
    if (!SemId(&semId, ZARNBootSemGet)) return 0;
    int taken = Take(semId);
    if (taken < 0) continue;
    if (taken == 0) return 0;
    gHolder = getpid();
    return 1;
  }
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
