// Pipes to programs started by absolute path, without a shell.
//
// Every open stream is kept in a process-wide list under a spin lock, so that
// each new child can close the pipes of the others (a program that held
// another program's pipe would keep that reader from ever seeing its end) and
// so that YLIBCPclose finds the process of a stream. The child closes those
// pipes by the descriptor numbers stored here, never through their FILE: the
// caller may already have closed and freed one with a plain fclose.
//
// The caller's child is a keeper, not the program: it starts the program,
// waits for it and leaves its wait status in a slot of shared memory. With
// SIGCHLD ignored the kernel reaps the keeper, but the status is already
// stored, so the close gives the real one without ever changing the caller's
// SIGCHLD action. A stream dropped with a plain fclose leaves no zombie in
// such a caller and no descriptor: the keeper holds none of the caller's and
// the slot needs none.

#include "proc_popen.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "child_wait.h"
#include "proc_child_setup.h"
#include "proc_popen_status.h"
#include "ylibc_cred.h"
#include "ylibc_error.h"
#include "ylibc_log.h"
#include "ylibc_popen.h"

namespace {

struct YLIBC_POPEN_ENTRY {
  FILE *stream;
  int fd;  // the stream's descriptor, kept apart from the FILE
  int pid;  // the keeper's
  pid_t owner;  // the process that opened the stream and owns the slot
  PopenStatusSlot *status;
  YLIBC_POPEN_ENTRY *next;
};

YLIBC_POPEN_ENTRY *g_popenList = nullptr;
std::atomic<int> g_popenLock{0};

struct PopenMode {
  bool read = false;
  bool write = false;
  bool keepCloexec = false;
  bool ownerCreds = false;
  char route = 0;  // 'B' or 'E' with "r"; the last one given wins

  bool PipesStdout() const { return read && route != 'E'; }
  bool PipesStderr() const { return read && route != 0; }
};

bool ParseMode(const char *szMode, PopenMode *mode) {
  for (const char *c = szMode; *c != '\0'; ++c) {
    switch (*c) {
      case 'r': mode->read = true; break;
      case 'w': mode->write = true; break;
      case 'e': mode->keepCloexec = true; break;
      case 'p': mode->ownerCreds = true; break;
      case 'B':
      case 'E': mode->route = *c; break;
      default: return false;
    }
  }
  return mode->read != mode->write;
}

void ClearCloexec(int fd) {
  if (fcntl(fd, F_SETFD, 0) != 0) YLIBC_LOG(LOG_ERR, "fcntl failed, %m");
}

// Puts the child's pipe end on descriptor target without close-on-exec.
void PutOn(int fd, int target) {
  if (fd == target) {
    ClearCloexec(fd);
  } else {
    dup2(fd, target);
  }
}

[[noreturn]] void RunProgram(const char *szPath, char *const argv[], const PopenMode &mode,
                             int childEnd) {
  if (mode.write) PutOn(childEnd, 0);
  if (mode.PipesStdout()) PutOn(childEnd, 1);
  if (mode.PipesStderr()) PutOn(childEnd, 2);
  ProcNullOnto(mode.read, !mode.PipesStdout(), !mode.PipesStderr());
  // The child has one thread: the list needs no lock here.
  for (YLIBC_POPEN_ENTRY *e = g_popenList; e != nullptr; e = e->next) {
    if (e->fd > 2) close(e->fd);
  }
  if (mode.ownerCreds && !ResetCredentialsByExecutableInternal(szPath, true)) _exit(127);
  execv(szPath, argv);
  _exit(127);
}

// Runs in the caller's child. Its SIGCHLD action is its own, so it sets the
// one that keeps the program waitable, and the program gets the caller's
// action and signal mask back. Signals stay blocked in the keeper: the
// caller's handlers are not meant to run there, and a keeper ended by one
// would lose the status. It closes every descriptor it inherited, so that it
// holds no pipe or lock of the caller open while the program runs.
[[noreturn]] void RunKeeper(const char *szPath, char *const argv[], const PopenMode &mode,
                            int childEnd, PopenStatusSlot *slot) {
  sigset_t all, callerMask;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &callerMask);
  struct sigaction callerAction = {}, waitable = {};
  waitable.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &waitable, &callerAction);
  pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGCHLD, &callerAction, nullptr);
    sigprocmask(SIG_SETMASK, &callerMask, nullptr);
    RunProgram(szPath, argv, mode, childEnd);
  }
  ProcCloseDescriptorsFrom(0);
  int status = 127 << 8;  // a program that could not be started, as a failed exec
  if (pid < 0 || ChildWait(pid, &status) == pid) {
    slot->store(status, std::memory_order_release);
  }
  _exit(0);
}

// Unlinks and frees the record of fp, closing fp and keeping a copy of the
// record in *pFound; false when fp is not listed.
bool Unlist(FILE *fp, YLIBC_POPEN_ENTRY *pFound) {
  for (YLIBC_POPEN_ENTRY **link = &g_popenList; *link != nullptr; link = &(*link)->next) {
    YLIBC_POPEN_ENTRY *entry = *link;
    if (entry->stream != fp) continue;
    fclose(fp);
    *pFound = *entry;
    *link = entry->next;
    free(entry);
    return true;
  }
  return false;
}

// The child of a fork copies the lock word as it was; whoever forks while
// another thread holds it, the child starts with it free.
__attribute__((constructor)) void YLIBCPopenForkHandlerInit() {
  pthread_atfork(nullptr, nullptr, YLIBCPopenListUnlock);
}

}  // namespace

extern "C" {

void YLIBCPopenListLock(void) {
  int spins = 0;
  while (g_popenLock.exchange(1, std::memory_order_acquire) != 0) {
    if (++spins == 0x10000) {
      sched_yield();
      spins = 0;
    }
  }
}

void YLIBCPopenListUnlock(void) { g_popenLock.store(0, std::memory_order_release); }

// The stream is made before the fork: when it cannot be, nothing has been
// started that would have to be stopped again.
ZARNCORE_API FILE *YLIBCPopenv(const char *szPath, const char *szMode, char *const argv[]) {
  PopenMode mode;
  if (szPath == nullptr || szMode == nullptr || argv == nullptr || !ParseMode(szMode, &mode)) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    YLIBC_ERR_SET(YLIBC_ERR_CREATE);
    return nullptr;
  }
  int callerEnd = mode.read ? fds[0] : fds[1];
  int childEnd = mode.read ? fds[1] : fds[0];
  auto *entry = static_cast<YLIBC_POPEN_ENTRY *>(calloc(1, sizeof(YLIBC_POPEN_ENTRY)));
  PopenStatusSlot *slot = entry != nullptr ? PopenStatusTake() : nullptr;
  if (slot == nullptr) {
    close(fds[0]);
    close(fds[1]);
    free(entry);
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  FILE *fp = fdopen(callerEnd, mode.read ? "r" : "w");
  if (fp == nullptr) {
    close(fds[0]);
    close(fds[1]);
    PopenStatusGive(slot);
    free(entry);
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return nullptr;
  }

  YLIBCPopenListLock();
  pid_t pid = fork();
  entry->pid = pid;
  YLIBCPopenListUnlock();
  if (pid == 0) RunKeeper(szPath, argv, mode, childEnd, slot);

  close(childEnd);
  if (pid < 0) {
    fclose(fp);
    PopenStatusGive(slot);
    free(entry);
    YLIBC_ERR_SET(YLIBC_ERR_FORK);
    return nullptr;
  }
  if (!mode.keepCloexec) ClearCloexec(callerEnd);
  entry->stream = fp;
  entry->fd = callerEnd;
  entry->owner = getpid();
  entry->status = slot;
  YLIBCPopenListLock();
  entry->next = g_popenList;
  g_popenList = entry;
  YLIBCPopenListUnlock();
  return fp;
}

ZARNCORE_API FILE *YLIBCPopen(const char *szPath, const char *szMode, ...) {
  if (szPath == nullptr || szMode == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  va_list args;
  va_start(args, szMode);
  char **argv = ProcArgvBuild(szPath, args);
  va_end(args);
  if (argv == nullptr) return nullptr;
  FILE *fp = YLIBCPopenv(szPath, szMode, argv);
  free(argv);
  return fp;
}

// The stream is closed before the wait, so that a program reading its
// standard input sees its end and can finish. Once the keeper is gone,
// whether waited for here, reaped by the kernel or by someone else, its slot
// holds the program's status, unless the keeper was killed first (by the
// program, which sees it as its parent, or from outside): then the program's
// end is unknown, and neither success nor the keeper's own end may stand for
// it. A child of the caller that closes a stream it inherited has no keeper
// of its own to wait for and gives 0, as for a program reaped elsewhere.
ZARNCORE_API int YLIBCPclose(FILE *fp) {
  if (fp == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  YLIBC_POPEN_ENTRY found = {};
  YLIBCPopenListLock();
  bool listed = Unlist(fp, &found);
  YLIBCPopenListUnlock();
  if (!listed) {
    YLIBC_ERR_SET(YLIBC_ERR_UNKNOWN_STREAM);
    return -1;
  }
  if (found.owner != getpid()) return 0;
  int keeperStatus = -1;  // stays so when the keeper was reaped elsewhere
  bool gone = ChildWait(found.pid, &keeperStatus) >= 0 || errno == ECHILD;
  if (!gone) {
    // The keeper may still store into its slot: it is not handed out again.
    YLIBC_ERR_SET(YLIBC_ERR_UNKNOWN_STREAM);
    return -1;
  }
  int status = found.status->load(std::memory_order_acquire);
  PopenStatusGive(found.status);
  if (status != kPopenNoStatus) return status;
  YLIBC_LOG(LOG_ERR, "keeper %d ended without its program's status, wait status %d", found.pid,
            keeperStatus);
  YLIBC_ERR_SET(YLIBC_ERR_UNKNOWN_STREAM);
  return -1;
}

}  // extern "C"
