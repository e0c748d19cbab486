// tessard: runs the host's commands. Each request taken from the request
// queue runs in a double-forked process of its own, so a slow or hanging
// command never holds up the next one and nobody has to reap it.

#include "tessard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "guest_command.h"
#include "vmcomm_log.h"
#include "vmcomm_mgr.h"
#include "ylibc_proc.h"

namespace {

constexpr const char *kPidFile = "/var/run/tessard.pid";
constexpr useconds_t kIdleSleepUs = 100000;

GuestCommandHandler SlotFor(uint32_t command) {
  return command < CMD_GUEST_MAX ? GuestCommandTable[command] : nullptr;
}

// Calls the handler; an exception that escapes it is a failed command with
// an answer, never a command process that dies without one.
int RunHandler(GuestCommandHandler handler, VMCommMessage *f, int32_t dataInLen,
               int32_t *dataOutLen) {
  try {
    return handler(&f->errCode, static_cast<int32_t>(f->cmdVersion), f->dataBuf, dataInLen,
                   f->dataBuf, dataOutLen);
  } catch (const std::exception &e) {
    VMCOMM_LOG(LOG_ERR, "Command %u failed: %s", f->command, e.what());
  } catch (...) {
    VMCOMM_LOG(LOG_ERR, "Command %u failed", f->command);
  }
  f->errCode = VMCOMM_ERR_FAILED;
  return -1;
}

// Runs the handler and sets the answer's result and length.
void RunAndAnswer(GuestCommandHandler handler, VMCommMessage *f) {
  // The host's length is not trusted: never past the data area, never negative.
  int32_t dataInLen = f->dataInLen > VMCOMM_MAX_DATA_SIZE ? VMCOMM_MAX_DATA_SIZE
                                                          : static_cast<int32_t>(f->dataInLen);
  const int32_t requestOutLen = static_cast<int32_t>(f->dataOutLen);
  int32_t dataOutLen = requestOutLen;
  int rc = RunHandler(handler, f, dataInLen, &dataOutLen);
  // A failing handler that set a length of its own (power off, reset) is
  // answered with it; one that did not sends the request's back as it came.
  if (rc >= 0 || dataOutLen != requestOutLen) {
    if (dataOutLen < 0) dataOutLen = 0;
    if (dataOutLen > VMCOMM_MAX_DATA_SIZE) dataOutLen = VMCOMM_MAX_DATA_SIZE;
    f->dataOutLen = static_cast<uint32_t>(dataOutLen);
  }
  f->isSuccess = rc >= 0 ? 1 : 0;
}

}  // namespace

void TessardDispatch(CommandFrame *request) {
  VMCommMessage *f = &request->frame;
  memset(request->spare, 0, sizeof request->spare);
  GuestCommandHandler handler = SlotFor(f->command);
  if (handler == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Error command: %d", static_cast<int>(f->command));
    f->isSuccess = 0;
    f->errCode = VMCOMM_ERR_UNKNOWN_COMMAND;
  } else {
    RunAndAnswer(handler, f);
  }
  // An answer that carries the request's length back must still describe
  // bytes inside the frame: the host reads that many from the data area.
  if (f->dataOutLen > VMCOMM_MAX_DATA_SIZE) f->dataOutLen = VMCOMM_MAX_DATA_SIZE;
}

void TessardReply(VMCommMessage *frame) {
  if (frame->needResponse == 0) return;
  frame->isRequest = 0;
  if (VMCommSendMsgToQueue(VMCOMM_KEY_TO_HOST, frame) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to send message");
  }
}

int TessardMain() {
  int rc = VMCommDaemonInit(kPidFile);
  // Without its queues the daemon has nothing to serve: it waits for them.
  if (rc < 0 && VMCommQueuesPending() == 1) rc = VMCommQueuesAwait();
  if (rc < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to init guest daemon");
    return 255;
  }
  for (;;) {
    CommandFrame request;
    memset(&request, 0, sizeof request);
    int err = 0;
    if (VMCommReceiveMsgFromQueue(VMCOMM_KEY_HOST_REQUEST, &request.frame, 0, &err) < 0) {
      if (err != ENOMSG) {
        VMCOMM_LOG(LOG_ERR, "Failed to receive message from message queue [guest to host]: %s",
                   strerror(err));
      }
      usleep(kIdleSleepUs);
      continue;
    }
    int forked = YLIBCProcForkEx(YLIBC_FORK_DOUBLE);
    if (forked > 0) continue;
    if (forked < 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to fork process: %s", strerror(errno));
      request.frame.isSuccess = 0;
      request.frame.errCode = VMCOMM_ERR_FORK;
      TessardReply(&request.frame);
      continue;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to mlockall: %s", strerror(errno));
    }
    TessardDispatch(&request);
    TessardReply(&request.frame);
    _exit(0);
  }
}
