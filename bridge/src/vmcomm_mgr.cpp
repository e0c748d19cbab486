// Daemon start-up of the channel, shared by the bridge and the command daemon.

#include "vmcomm_mgr.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vmcomm.h"
#include "vmcomm_log.h"
#include "ylibc_file.h"
#include "ylibc_pid_file.h"

namespace {

constexpr const char *kInterfaceDir = "/tmp/zarnvmcomm/guest_interface/";

bool MakeFolder(const char *path) {
  if (mkdir(path, 0744) == 0 || errno == EEXIST) return true;
  VMCOMM_LOG(LOG_ERR, "Failed to create folder '%s': %s", path, strerror(errno));
  return false;
}

// Everything in the channel folder decides which queues root's daemons open
// and what the sweep rewrites, so the folder must be root's own: a real
// folder (not a link) that nobody else can write into.
bool FolderIsSafe(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to create folder '%s': %s", path, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    VMCOMM_LOG(LOG_ERR, "Unsafe folder '%s': owner %d, mode %o", path, static_cast<int>(st.st_uid),
               static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

bool Touch(const char *path) {
  if (YLIBCFileTouch(path) >= 0) return true;
  VMCOMM_LOG(LOG_ERR, "Failed to touch the file '%s'", path);
  return false;
}

int ResetQueues(const int (&keys)[3]) {
  for (int key : keys) {
    if (VMCommMsgClear(key) < 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to clear message queue");
      return -1;
    }
  }
  for (int key : keys) {
    if (VMCommInitMsgQueue(key) < 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to init message queue");
      return -1;
    }
  }
  return 0;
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
  if (!MakeFolder(VMCOMM_DIR) || !FolderIsSafe(VMCOMM_DIR)) return -1;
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
  return ResetQueues(kKeys);
}

int VMCommInterfaceInit(const char *pidFile) {
  if (VMCommCommonInit(pidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to init");
    return -1;
  }
  if (!MakeFolder(kInterfaceDir)) return -1;
  static const int kKeys[3] = {VMCOMM_KEY_INTERFACE_1, VMCOMM_KEY_INTERFACE_5,
                               VMCOMM_KEY_INTERFACE_4};
  return ResetQueues(kKeys);
}

}  // extern "C"
