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

// The System V key of a channel queue. The daemon runs as root, so no
// privilege bracket is needed here.
key_t QueueKey(int key) {
  key_t ipcKey = ftok(VMCOMM_KEY_FILE, key);
  if (ipcKey < 0) VMCOMM_LOG(LOG_ERR, "Failed to get key [%d]: %s", key, strerror(errno));
  return ipcKey;
}

// Takes the frames that wait in root's own queue, as many as its status
// counted: those are the ones from before this start. Frames sent after that
// stay, and a receive that fails means the queue is gone, to be made below.
void DrainQueue(int id, msgqnum_t count) {
  VMCommMessage frame;
  for (msgqnum_t i = 0; i < count; ++i) {
    if (msgrcv(id, &frame, VMCOMM_MSG_BODY_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) < 0) return;
  }
}

// Clears the queue at the key: root's own is kept and emptied, anything else
// is removed with every frame in it; no queue there is success. Root's queue
// is never removed: that would free its key and its slot in the system's
// queue table, and a local user who takes either in that moment keeps the
// daemon from making the queue again. Nothing is created here: a queue made
// in passing would be one more to take over.
bool ClearQueue(int key) {
  key_t ipcKey = QueueKey(key);
  if (ipcKey < 0) return false;
  int id = msgget(ipcKey, 0);
  if (id < 0) return errno == ENOENT;
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) != 0) return errno == EIDRM || errno == EINVAL;
  if (YLIBCOwnIpcPermIsRoots(&ds.msg_perm) == 1) {
    DrainQueue(id, ds.msg_qnum);
    return true;
  }
  if (msgctl(id, IPC_RMID, nullptr) == 0 || errno == EIDRM || errno == EINVAL) return true;
  VMCOMM_LOG(LOG_ERR, "Failed to remove message queue [%d]: %s", key, strerror(errno));
  return false;
}

// Makes the queue with IPC_EXCL, or takes root's own that stands. The keys
// can be read in /proc/sysvipc, so a local user may create one first in the
// moment after a removal: such a queue is removed and made again before any
// frame goes through it.
bool MakeQueue(int key) {
  key_t ipcKey = QueueKey(key);
  return ipcKey >= 0 && YLIBCOwnMsgQueue(ipcKey, 0600) >= 0 && VMCommInitMsgQueue(key) == 0;
}

bool ResetQueuesOnce(const int (&keys)[3]) {
  for (int key : keys) {
    if (!ClearQueue(key)) {
      VMCOMM_LOG(LOG_ERR, "Failed to clear message queue");
      return false;
    }
  }
  for (int key : keys) {
    if (!MakeQueue(key)) {
      VMCOMM_LOG(LOG_ERR, "Failed to init message queue");
      return false;
    }
  }
  return true;
}

constexpr long kFirstRetryMs = 50;
constexpr long kLastRetryMs = 5000;

// A daemon without its queues serves nobody, and one that gave up would stay
// down for as long as a local user keeps taking the keys or filling the
// queue table. So the reset is tried again, each wait twice the last up to
// five seconds, until the queues are root's own.
void ResetQueues(const int (&keys)[3]) {
  for (long waitMs = kFirstRetryMs; !ResetQueuesOnce(keys);
       waitMs = std::min(2 * waitMs, kLastRetryMs)) {
    VMCOMM_LOG(LOG_ERR, "Trying the message queues again in %ld ms", waitMs);
    struct timespec wait = {waitMs / 1000, (waitMs % 1000) * 1000000L};
    nanosleep(&wait, nullptr);
  }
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
  static const int kKeys[3] = {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST,
                               VMCOMM_KEY_HOST_RESPONSE};
  ResetQueues(kKeys);
  return 0;
}

int VMCommInterfaceInit(const char *pidFile) {
  if (VMCommCommonInit(pidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to init");
    return -1;
  }
  if (!MakeFolder(kInterfaceDir)) return -1;
  static const int kKeys[3] = {VMCOMM_KEY_INTERFACE_1, VMCOMM_KEY_INTERFACE_5,
                               VMCOMM_KEY_INTERFACE_4};
  ResetQueues(kKeys);
  return 0;
}

}  // extern "C"
