// Daemon start-up of the channel, shared by the bridge and the command daemon.

#include "vmcomm_mgr.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "vmcomm.h"
#include "vmcomm_log.h"
#include "ylibc_own.h"
#include "ylibc_pid_file.h"
#include "ylibc_retry_log.h"

namespace {

constexpr const char *kInterfaceDir = "/tmp/zarnvmcomm/guest_interface/";

// What stands at a channel folder's name decides which queues root's daemons
// open and where the sweep writes, and "/tmp" is open to every local user:
// only root's own real folder counts. A link, a user's folder or a file there
// is moved aside and the folder made afresh, so nobody can steer the daemons
// or keep them from starting.
bool MakeFolder(const char *path) {
  int fd = YLIBCOwnDirOpen(path, 0744, 0);
  if (fd < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to create folder '%s': %s", path, strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

// A file of the channel folder: root's own is kept as it is (the key file's
// identity is part of every queue key, the registry holds records); anything
// else is removed and the file made afresh, empty.
bool Touch(const char *path) {
  int found = YLIBCOwnClaim(path, S_IFREG);
  if (found == 1) return true;
  int fd = found == 0 ? YLIBCOwnFileCreate(path, O_WRONLY, 0644) : -1;
  if (fd >= 0) {
    close(fd);
    return true;
  }
  VMCOMM_LOG(LOG_ERR, "Failed to touch the file '%s'", path);
  return false;
}

constexpr size_t kKeyCount = 3;
constexpr int kDaemonKeys[kKeyCount] = {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST,
                                        VMCOMM_KEY_HOST_RESPONSE};
constexpr int kInterfaceKeys[kKeyCount] = {VMCOMM_KEY_INTERFACE_1, VMCOMM_KEY_INTERFACE_5,
                                           VMCOMM_KEY_INTERFACE_4};

// Takes the frames that wait in root's own queue, as many as its status
// counted: those are the ones from before this start. Frames sent after that
// stay, and a receive that fails means the queue is gone, to be made below.
void DrainQueue(int id, msgqnum_t count) {
  VMCommMessage frame;
  for (msgqnum_t i = 0; i < count; ++i) {
    if (msgrcv(id, &frame, VMCOMM_MSG_BODY_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) < 0) return;
  }
}

// The steps below return nullptr when done, else what failed, with errno
// telling why. They log nothing: a reset that fails is tried again, and its
// caller reports the failure when it begins and then now and then (see
// Report). The daemon runs as root, so no privilege bracket is needed around
// ftok.

constexpr const char *kFindKey = "find the key of";
constexpr const char *kRemove = "remove";

// Clears the queue at the key: root's own is kept and emptied, anything else
// is removed with every frame in it; no queue there is success. Root's queue
// is never removed: that would free its key and its slot in the system's
// queue table, and a local user who takes either in that moment keeps the
// daemon from making the queue again. Nothing is created here: a queue made
// in passing would be one more to take over.
const char *ClearQueue(int key) {
  key_t ipcKey = ftok(VMCOMM_KEY_FILE, key);
  if (ipcKey < 0) return kFindKey;
  int id = msgget(ipcKey, 0);
  if (id < 0) return errno == ENOENT ? nullptr : "look up";
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) != 0) return errno == EIDRM || errno == EINVAL ? nullptr : "read";
  if (YLIBCOwnIpcPermIsRoots(&ds.msg_perm) == 1) {
    DrainQueue(id, ds.msg_qnum);
    return nullptr;
  }
  if (msgctl(id, IPC_RMID, nullptr) == 0 || errno == EIDRM || errno == EINVAL) return nullptr;
  return kRemove;
}

// Makes the queue with IPC_EXCL, or takes root's own that stands. The keys
// can be read in /proc/sysvipc, so a local user may create one first in the
// moment after a removal: such a queue is removed and made again before any
// frame goes through it.
const char *MakeQueue(int key) {
  key_t ipcKey = ftok(VMCOMM_KEY_FILE, key);
  if (ipcKey < 0) return kFindKey;
  if (YLIBCOwnMsgQueue(ipcKey, 0600) < 0) return "make";
  if (VMCommInitMsgQueue(key) != 0) return "set the capacity of";
  return nullptr;
}

// Why one try of the reset failed.
struct Failure {
  bool clearing;     // in the clearing of the queues, else in their making
  const char *what;  // the step that failed
  int key;
  int err;
};

bool ResetQueuesOnce(const int *keys, Failure *failure) {
  for (int pass = 0; pass < 2; ++pass) {
    bool clearing = pass == 0;
    for (size_t i = 0; i < kKeyCount; ++i) {
      const char *what = clearing ? ClearQueue(keys[i]) : MakeQueue(keys[i]);
      if (what != nullptr) {
        *failure = {clearing, what, keys[i], errno};
        return false;
      }
    }
  }
  return true;
}

long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// A daemon without its queues serves nobody, and one that gave up would stay
// down for as long as a local user keeps taking the keys or filling the
// queue table. So a reset that failed stays pending and is tried again, each
// wait twice the last up to VMCOMM_QUEUES_RETRY_CAP_MS, until the queues are
// root's own: by VMCommQueuesRetry from a daemon's loop, or by
// VMCommQueuesAwait.
struct PendingReset {
  const int *keys;  // nullptr: no reset pending
  unsigned tries;   // failed tries so far
  long waitMs;      // from the last try to the next
  long nextTryMs;   // on the monotonic clock
};
PendingReset g_pending;

// A failure that lasts would log every try, day and night, and a user who
// keeps changing its cause could make each try news. So the tries are one
// retry episode (ylibc_retry_log.h), the core's lines of each try included:
// a try's failure is reported only when the episode shows the try, that is
// when the failure begins and then once every YLIBC_RETRY_LOG_SHOW_EVERY_MS,
// whatever its cause.
// A key that cannot be found and a queue that cannot be removed are told
// with the lines the system always printed for them.
void Report(const Failure &failure) {
  const bool toldAsEver = failure.what == kFindKey || failure.what == kRemove;
  if (failure.what == kFindKey) {
    ZEM_LOG_IN("vmcomm_msg", LOG_ERR, "Failed to get key [%d]: %s", failure.key,
               strerror(failure.err));
    ZEM_LOG_IN("vmcomm_msg", LOG_ERR, "Failed to get message id with key [%d]", failure.key);
  } else if (failure.what == kRemove) {
    ZEM_LOG_IN("vmcomm_msg", LOG_ERR, "Failed to remove message queue [%d]: %s", failure.key,
               strerror(failure.err));
  }
  if (failure.clearing) {
    VMCOMM_LOG(LOG_ERR, "Failed to clear message queue");
  } else {
    VMCOMM_LOG(LOG_ERR, "Failed to init message queue");
  }
  if (!toldAsEver) {
    VMCOMM_LOG(LOG_ERR, "Cannot %s message queue [%d]: %s (try %u); trying again in %ld ms",
               failure.what, failure.key, strerror(failure.err), g_pending.tries,
               g_pending.waitMs);
  }
}

// One try of the pending reset; true once the queues are root's own.
bool TryReset() {
  YLIBCRetryLogTry();
  Failure failure{};
  if (ResetQueuesOnce(g_pending.keys, &failure)) {
    YLIBCRetryLogEnd();
    if (g_pending.tries > 0) {
      VMCOMM_LOG(LOG_NOTICE, "Message queues ready after %u failed tries", g_pending.tries);
    }
    g_pending = PendingReset{};
    return true;
  }
  ++g_pending.tries;
  g_pending.waitMs =
      g_pending.tries == 1 ? VMCOMM_QUEUES_FIRST_RETRY_MS
                           : std::min<long>(2 * g_pending.waitMs, VMCOMM_QUEUES_RETRY_CAP_MS);
  g_pending.nextTryMs = NowMs() + g_pending.waitMs;
  if (YLIBCRetryLogFailed() == 1) Report(failure);
  return false;
}

// The first try of a start's reset: 0, or -1 with the reset left pending.
int BeginReset(const int *keys) {
  g_pending = PendingReset{};
  g_pending.keys = keys;
  YLIBCRetryLogBegin();
  return TryReset() ? 0 : -1;
}

}  // namespace

extern "C" {

int VMCommDaemonize(const char *pidFile) {
  if (pidFile == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  if (daemon(0, 0) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to daemonize: %s", strerror(errno));
    return -1;
  }
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to mockall: %s", strerror(errno));
  }
  if (YLIBCProcAliveByPidFile(pidFile) == 1) {
    VMCOMM_LOG(LOG_ERR, "Another process is running");
    return -1;
  }
  if (YLIBCProcPidFileCreate(pidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to create pid file");
    return -1;
  }
  return 0;
}

int VMCommCommonInit(const char *pidFile) {
  if (pidFile == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  if (VMCommDaemonize(pidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to daemonize");
    return -1;
  }
  if (!MakeFolder(VMCOMM_DIR)) return -1;
  if (!Touch(VMCOMM_KEY_FILE) || !Touch(VMCOMM_EXPIRED_FILE)) return -1;
  return 0;
}

int VMCommDaemonInit(const char *pidFile) {
  if (VMCommCommonInit(pidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to init");
    return -1;
  }
  return BeginReset(kDaemonKeys);
}

int VMCommInterfaceInit(const char *pidFile) {
  if (VMCommCommonInit(pidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to init");
    return -1;
  }
  if (!MakeFolder(kInterfaceDir)) return -1;
  return BeginReset(kInterfaceKeys);
}

int VMCommQueuesPending(void) { return g_pending.keys != nullptr ? 1 : 0; }

int VMCommQueuesRetry(void) {
  if (g_pending.keys == nullptr) return 0;
  if (NowMs() < g_pending.nextTryMs) return -1;
  return TryReset() ? 0 : -1;
}

int VMCommQueuesAwait(void) {
  while (VMCommQueuesRetry() < 0) {
    long waitMs = std::max(g_pending.nextTryMs - NowMs(), 0L);
    struct timespec wait = {waitMs / 1000, (waitMs % 1000) * 1000000L};
    nanosleep(&wait, nullptr);
  }
  return 0;
}

}  // extern "C"
