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
// but only until the set is ZARN_BOOT_FIRST_VALUE_WAIT_MS old by its
// creation time (sem_ctime) and the taker itself has waited that long on
// the monotonic clock, so that a wall clock stepped forward makes no live
// creator's set look old, and one stepped back, which puts the creation
// time ahead of it, holds no taker behind a dead creator for as long as it
// was stepped; then it removes the set and the key is tried again, which
// makes it afresh. The taker never gives such a set a value itself: a
// creator that is only slow would add its own +1 after it, and two could
// hold the lock. A slow creator that comes after the removal finds its set
// gone and starts over.
//
// A removed set's id is given to a later set, a local user's too, and
// root's operations reach even their 0600 set. So every look checks that
// the set is still the lock (BootSemStat), and a take looks again after its
// semop: a process held up between its look and its take may have taken
// from a set that got the id meanwhile, which it gives back before it
// starts over. What still gets past: a creator held up for the whole wait
// whose +1, take and second look all land in the instant between a taker's
// last look and its removal (the kernel removes no set on condition of its
// time); or a set removed under a process held up and its id given, after
// some million sets made and removed, to a new set of the lock's own that
// is still waiting for its first value. The holder gives back to the set
// it took, never to a later one found at the key.

#include <sys/sem.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>

#include "boot_sem.h"
#include "ylibc_log.h"
#include "zarn_boot.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

pid_t gHolder = 0;
int gHeldSet = -1;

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

// What the set went through, its state read into *ds. The value is read
// before the state: a set found at 0 whose time is still 0 afterwards had
// no operation in between either.
SetState Look(int semId, struct semid_ds *ds) {
  int value = semctl(semId, 0, GETVAL);
  if (value < 0 || !BootSemStat(semId, ds)) {
    // Any other failure is the take's to report.
    return Gone(errno) ? SetState::kGone : SetState::kSetFree;
  }
  // An older library sets a new set free with SETVAL, which leaves the time.
  if (value != 0 || ds->sem_otime != 0) return SetState::kSetFree;
  return SetState::kNeverFree;
}

// How much longer a set never set free may wait for its first value: until
// it is ZARN_BOOT_FIRST_VALUE_WAIT_MS old by its creation time, which
// counts whole seconds (one more makes the whole wait), and this taker has
// waited that long since it began. A creation time ahead of the wall clock
// tells of a clock stepped back since, not of a young set: it counts as
// old, and the taker's own wait decides.
milliseconds FirstValueLeft(const struct semid_ds &ds, Clock::time_point began) {
  const milliseconds wait(ZARN_BOOT_FIRST_VALUE_WAIT_MS);
  std::chrono::seconds age(time(nullptr) - ds.sem_ctime);
  milliseconds byAge(0);
  if (age.count() >= 0) byAge = wait + std::chrono::seconds(1) - age;
  auto byOwnWait = std::chrono::duration_cast<milliseconds>(wait - (Clock::now() - began));
  return std::max(byAge, byOwnWait);
}

void RemoveNeverFree(int semId) {
  if (semctl(semId, 0, IPC_RMID) == 0) {
    YLIBC_LOG(LOG_WARNING, "removed boot lock semaphore %d: its creator never set it free", semId);
  }
}

// After a take: 1 when the set taken is still the lock, -1 when another set
// has its id now (what was taken from it is given back).
int Kept(int semId) {
  struct semid_ds ds;
  if (BootSemStat(semId, &ds) || !Gone(errno)) return 1;
  struct sembuf back = {0, 1, SEM_UNDO | IPC_NOWAIT};
  semop(semId, &back, 1);
  return -1;
}

// 1 taken, 0 failed (logged), -1 the set is gone (removed here as never set
// free, or by another taker) or is no longer the lock: the key is to be
// tried again.
int Take(int semId) {
  Clock::time_point began = Clock::now();
  for (;;) {
    struct semid_ds ds;
    switch (Look(semId, &ds)) {
      case SetState::kGone: return -1;
      case SetState::kSetFree: return Op(semId, -1) ? Kept(semId) : 0;
      case SetState::kNeverFree: break;
    }
    milliseconds left = FirstValueLeft(ds, began);
    if (left.count() <= 0) {
      RemoveNeverFree(semId);
      return -1;
    }
    struct sembuf take = {0, -1, SEM_UNDO};
    struct timespec timeout = {static_cast<time_t>(left.count() / 1000),
                               static_cast<long>(left.count() % 1000) * 1000000};
    if (semtimedop(semId, &take, 1, &timeout) == 0) return Kept(semId);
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
    gHeldSet = semId;
    return 1;
  }
}

bool BootSemHeld() { return gHolder == getpid(); }

// The give-back goes to the set this process took: were that removed
// meanwhile, the set at the key now would be another holder's lock.
extern "C" ZARNCORE_API int ZARNBootSemSignal(void) {
  int found;
  if (!SemId(&found, BootSemGetOnce)) return 0;
  if (!BootSemHeld()) return 1;
  if (!Op(gHeldSet, 1)) return 0;
  gHolder = 0;
  return 1;
}
