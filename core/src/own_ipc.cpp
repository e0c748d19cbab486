// System V objects that root makes at fixed keys. The keys are public (they
// are listed in /proc/sysvipc), so any local user can create one first: an
// object found at a key counts only when root made it for root alone.
//
// A semaphore set that root made open to others is still root's: older
// builds of this library made the boot lock's set 0666, and a root program
// may hold it right now. Removing it would make that holder's give-back fail
// and let the next taker go ahead while the holder still works, so such a
// set is narrowed in place instead. A queue open to others may already carry
// a user's frames, and is removed and made again.
//
// A user who keeps creating at a key gets it back in the moment after each
// removal: their next call is already waiting in the kernel when the key
// comes free, and this thread's own creation comes only after its removal
// returns, too late every time. So a user's semaphore set is removed while
// a child process's creation is already under way (a child, not a thread:
// no program of this system runs two threads); once root's set stands it is
// never removed, so the race ends at root's first win.
//
// The lines of a removal and of a lost race come once for each try; a caller
// that tries again and again for as long as a user keeps at it has them
// shown now and then and counted otherwise (ylibc_retry_log.h).

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "child_wait.h"
#include "retry_log.h"
#include "sem_arg.h"
#include "ylibc_own.h"

namespace {

constexpr int kTries = 16;
// How long one removal of a user's semaphore set races their creations.
constexpr long kRaceNs = 50L * 1000 * 1000;

struct MsgKind {
  static int Create(int key, int, int mode) { return msgget(key, IPC_CREAT | IPC_EXCL | mode); }
  static int Get(int key, int) { return msgget(key, 0); }
  static bool Stat(int id, struct ipc_perm *perm) {
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return false;
    *perm = ds.msg_perm;
    return true;
  }
  // Removes another's queue; the caller creates it again. -1 with EEXIST.
  static int Replace(int, int, int, int id) {
    msgctl(id, IPC_RMID, nullptr);
    errno = EEXIST;
    return -1;
  }
  static constexpr bool kNarrowRoots = false;
};

struct SemKind {
  static int Create(int key, int n, int mode) { return semget(key, n, IPC_CREAT | IPC_EXCL | mode); }
  static int Get(int key, int n) { return semget(key, n, 0); }
  static bool Stat(int id, struct ipc_perm *perm) {
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
    *perm = ds.sem_perm;
    return true;
  }
  static int Replace(int key, int n, int mode, int id);
  // Takes from root's set every right beyond mode. Only its owner or
  // creator may change it again, so a set whose owner and creator are root
  // keeps the new mode. False when the set went away meanwhile.
  static constexpr bool kNarrowRoots = true;
  static bool Narrow(int key, int id, const struct ipc_perm *perm, int mode) {
    struct semid_ds ds {};
    ds.sem_perm = *perm;
    ds.sem_perm.mode = static_cast<unsigned short>(perm->mode & mode & 0777);
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_SET, arg) == 0) {
      YLIBC_RETRY_LOG(LOG_WARNING, "narrowed IPC object 0x%x: mode %o to %o", key,
                      perm->mode & 0777, ds.sem_perm.mode & 0777u);
      return true;
    }
    if (errno == EIDRM || errno == EINVAL) return false;
    YLIBC_RETRY_LOG(LOG_ERR, "failed to narrow IPC object 0x%x to mode %o: errno %d", key,
                    ds.sem_perm.mode & 0777u, errno);
    return true;  // still root's set: a lock open to others beats no lock
  }
};

bool MadeByRoot(const struct ipc_perm *perm) { return perm->uid == 0 && perm->cuid == 0; }

long MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

// What the child tells its parent: the errno of its last try (0: made) and
// the id of the set it made.
struct ChildReport {
  int err = EEXIST;
  int id = -1;
};

// The child's side of the race: creates root's set until it stands, the
// creation fails otherwise, or the race is over; tells the parent and
// ends. Async-signal-safe calls only.
[[noreturn]] void CreateInChild(int key, int n, int mode, long endNs, int fd) {
  ChildReport report;
  while (MonotonicNs() < endNs) {
    report.id = SemKind::Create(key, n, mode);
    if (report.id >= 0) {
      report.err = 0;
      break;
    }
    if (errno != EEXIST) {
      report.err = errno;
      break;
    }
  }
  ssize_t written = write(fd, &report, sizeof report);
  _exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
}

// What the child told: 0 with *pId the set it made, else an errno. A child
// that said nothing made nothing (it writes before it ends).
int ChildsResult(int fd, pid_t pid, int *pId) {
  ChildReport report;
  ssize_t got;
  do {
    got = read(fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof report)) report.err = EEXIST;
  close(fd);
  int status;
  ChildWait(pid, &status);  // ECHILD where the kernel reaped it: nothing lost
  *pId = report.id;
  return report.err;
}

// Removes another's set at the key, and every set of theirs that follows
// it there, while a child keeps creating root's, for at most kRace.
// Root's new set, or -1 with errno: EEXIST when the race was lost or root's
// set stands now (made by another process), the creation's error otherwise.
int SemKind::Replace(int key, int n, int mode, int id) {
  long endNs = MonotonicNs() + kRaceNs;
  int fds[2];
  pid_t pid = -1;
  if (pipe2(fds, O_CLOEXEC) == 0) {
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      CreateInChild(key, n, mode, endNs, fds[1]);
    }
    close(fds[1]);
    if (pid < 0) close(fds[0]);
  }
  if (pid < 0) {
    // No child to be had: a plain removal, as for a queue.
    semctl(id, 0, IPC_RMID);
    errno = EEXIST;
    return -1;
  }
  for (; MonotonicNs() < endNs; id = Get(key, n)) {
    struct ipc_perm perm;
    if (id < 0 || !Stat(id, &perm)) continue;
    if (MadeByRoot(&perm)) break;
    semctl(id, 0, IPC_RMID);
  }
  // The child is never cut short: one killed between its creation and its
  // report would leave root's set made and never given its first value.
  int made = -1;
  int err = ChildsResult(fds[0], pid, &made);
  if (err != 0) {
    errno = err;
    return -1;
  }
  // The set the child made, not whatever stands at the key now: a set of
  // root's found there may be one that another root process made since and
  // set free, after it removed the child's set as never given its values,
  // and the caller would give it its values a second time.
  return made;
}

template <typename Kind>
int OwnObject(int key, int n, int mode, int *pCreated) {
  if (pCreated != nullptr) *pCreated = 0;
  mode &= 0600;
  for (int i = 0; i < kTries; ++i) {
    int id = Kind::Create(key, n, mode);
    if (id >= 0) {
      if (pCreated != nullptr) *pCreated = 1;
      return id;
    }
    if (errno != EEXIST) return -1;
    id = Kind::Get(key, n);
    if (id < 0) {
      if (errno == ENOENT || errno == EIDRM) continue;
      return -1;
    }
    struct ipc_perm perm;
    if (!Kind::Stat(id, &perm)) continue;
    if (YLIBCOwnIpcPermIsRoots(&perm) == 1) return id;
    if constexpr (Kind::kNarrowRoots) {
      if (MadeByRoot(&perm)) {
        if (Kind::Narrow(key, id, &perm, mode)) return id;
        continue;
      }
    }
    YLIBC_RETRY_LOG(LOG_WARNING, "removed IPC object 0x%x: owner %d, creator %d, mode %o", key,
                    static_cast<int>(perm.uid), static_cast<int>(perm.cuid), perm.mode & 0777);
    id = Kind::Replace(key, n, mode, id);
    if (id >= 0) {
      if (pCreated != nullptr) *pCreated = 1;
      return id;
    }
    if (errno != EEXIST) return -1;
  }
  YLIBC_RETRY_LOG(LOG_ERR, "failed to make IPC object 0x%x: taken again and again", key);
  errno = EEXIST;
  return -1;
}

}  // namespace

extern "C" {

ZARNCORE_API int YLIBCOwnIpcPermIsRoots(const struct ipc_perm *pPerm) {
  return pPerm != nullptr && pPerm->uid == 0 && pPerm->cuid == 0 && (pPerm->mode & 0177) == 0
             ? 1
             : 0;
}

ZARNCORE_API int YLIBCOwnMsgQueue(int key, int mode) {
  return OwnObject<MsgKind>(key, 0, mode, nullptr);
}

ZARNCORE_API int YLIBCOwnSemSet(int key, int nsems, int mode, int *pCreated) {
  return OwnObject<SemKind>(key, nsems, mode, pCreated);
}

}  // extern "C"
