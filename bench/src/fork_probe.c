/* Loaded into tessard with LD_PRELOAD by the benchmark, and only there. It
 * stands in front of the daemon's own calls on the command path (the double
 * fork, the memory lock, the uptime handler's first call and the final
 * _exit), notes the time of each and passes the call on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "probe_record.h"
#include "ylibc_proc.h"

#define PROBE_API __attribute__((visibility("default")))

static int64_t g_forkCalled;  /* non-zero only in a command process */
static int64_t g_running;
static int64_t g_lockStart;
static int64_t g_lockEnd;
static int g_reported;

static int64_t Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void Report(int kind, const int64_t *t, size_t n) {
  struct ProbeRecord record;
  memset(&record, 0, sizeof record);
  record.pid = (int32_t)getpid();
  record.kind = kind;
  memcpy(record.t, t, n * sizeof *t);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, PROBE_SOCKET, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, &record, sizeof record, 0, (struct sockaddr *)&addr, sizeof addr);
  close(fd);
}

PROBE_API int YLIBCProcForkEx(YLIBC_FORK_FLAGS flags) {
  static int (*next)(YLIBC_FORK_FLAGS);
  if (next == NULL) next = (int (*)(YLIBC_FORK_FLAGS))Next("YLIBCProcForkEx");
  int64_t called = Now();
  int rc = next(flags);
  int64_t back = Now();
  if (rc == 0) {
    g_forkCalled = called;
    g_running = back;
  } else {
    int64_t t[2] = {called, back};
    Report(PROBE_DAEMON_FORK, t, 2);
  }
  return rc;
}

PROBE_API int mlockall(int flags) {
  static int (*next)(int);
  if (next == NULL) next = (int (*)(int))Next("mlockall");
  if (g_forkCalled == 0) return next(flags);
  g_lockStart = Now();
  int rc = next(flags);
  g_lockEnd = Now();
  return rc;
}

/* The uptime handler's first call: the command has reached its handler. */
PROBE_API int sysinfo(struct sysinfo *info) {
  static int (*next)(struct sysinfo *);
  if (next == NULL) next = (int (*)(struct sysinfo *))Next("sysinfo");
  if (g_forkCalled != 0 && !g_reported) {
    int64_t t[5] = {g_forkCalled, g_running, g_lockStart, g_lockEnd, Now()};
    g_reported = 1;
    Report(PROBE_COMMAND, t, 5);
    raise(SIGSTOP);  /* the benchmark reads our memory figures, then continues us */
  }
  return next(info);
}

PROBE_API void _exit(int status) {
  void (*next)(int) = (void (*)(int))Next("_exit");
  if (g_forkCalled != 0) {
    int64_t t[1] = {Now()};
    Report(PROBE_EXIT, t, 1);
  }
  next(status);
  __builtin_unreachable();
}
