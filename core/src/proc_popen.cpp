// Pipes to programs started by absolute path, without a shell.
//
// Every open stream is kept in a process-wide list under a spin lock, so that
// each new child can close the pipes of the others (a program that held
// another program's pipe would keep that reader from ever seeing its end) and
// so that YLIBCPclose finds the process of a stream. The child closes those
// pipes by the descriptor numbers stored here, never through their FILE: the
// caller may already have closed and freed one with a plain fclose.
//
// A program stays waitable from its start to its close whatever the
// caller's SIGCHLD action: with SIGCHLD ignored the kernel would reap a
// program that ends before the close, and a failed program would look like
// one reaped elsewhere, 0. Each listed stream holds a waitable window open;
// a stream dropped with a plain fclose keeps its window as it keeps its
// record, for the rest of the process.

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
#include "ylibc_cred.h"
#include "ylibc_error.h"
#include "ylibc_log.h"
#include "ylibc_popen.h"

namespace {

struct YLIBC_POPEN_ENTRY {
  FILE *stream;
  int fd;  // the stream's descriptor, kept apart from the FILE
  int pid;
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

[[noreturn]] void RunChild(const char *szPath, char *const argv[], const PopenMode &mode,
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

// Unlinks and frees the record of fp, closing fp; false when fp is not listed.
bool Unlist(FILE *fp, int *pPid) {
  for (YLIBC_POPEN_ENTRY **link = &g_popenList; *link != nullptr; link = &(*link)->next) {
    YLIBC_POPEN_ENTRY *entry = *link;
    if (entry->stream != fp) continue;
    fclose(fp);
    *pPid = entry->pid;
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
  if (entry == nullptr) {
    close(fds[0]);
    close(fds[1]);
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }

  WaitableWindowOpen();
  YLIBCPopenListLock();
  pid_t pid = fork();
  entry->pid = pid;
  YLIBCPopenListUnlock();
  if (pid == 0) RunChild(szPath, argv, mode, childEnd);

  close(childEnd);
  if (pid < 0) {
    WaitableWindowClose();
    YLIBC_ERR_SET(YLIBC_ERR_FORK);
    close(callerEnd);
    free(entry);
    return nullptr;
  }
  if (!mode.keepCloexec) ClearCloexec(callerEnd);
  FILE *fp = fdopen(callerEnd, mode.read ? "r" : "w");
  if (fp == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    // The caller is told that nothing runs: the program is stopped and
    // reaped, so the failed call leaves neither a process nor a zombie.
    close(callerEnd);
    kill(pid, SIGKILL);
    int status = 0;
    ChildWait(pid, &status);
    WaitableWindowClose();
    free(entry);
    return nullptr;
  }
  entry->stream = fp;
  entry->fd = callerEnd;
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
// standard input sees its end and can finish. The window that the open
// made waitable is closed once the program is waited for: its status is
// the real one whether it ended before the close or after it.
ZARNCORE_API int YLIBCPclose(FILE *fp) {
  if (fp == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int pid = 0;
  YLIBCPopenListLock();
  bool listed = Unlist(fp, &pid);
  YLIBCPopenListUnlock();
  if (!listed) {
    YLIBC_ERR_SET(YLIBC_ERR_UNKNOWN_STREAM);
    return -1;
  }
  int status = 0;
  bool waited = ChildWait(pid, &status) >= 0;
  bool reapedElsewhere = !waited && errno == ECHILD;
  WaitableWindowClose();
  if (waited) return status;
  if (reapedElsewhere) return 0;
  YLIBC_ERR_SET(YLIBC_ERR_UNKNOWN_STREAM);
  return -1;
}

}  // extern "C"
