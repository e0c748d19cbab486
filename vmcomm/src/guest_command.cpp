// The guest's one way of asking the host something: a request frame on the
// queue for the host, then a poll of the response queue for the frame that
// carries the same request id, until the caller's time-out.

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vmcomm.h"
#include "vmcomm_log.h"

namespace {

constexpr uint32_t kPollStepUs = 100000;

// A fresh random id per request. The queue refuses type 0, so 0 is drawn
// again rather than failing the request.
long DrawRequestId() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint32_t seed = static_cast<uint32_t>(tv.tv_sec) * 1000000u +
                  static_cast<uint32_t>(tv.tv_usec) + static_cast<uint32_t>(getpid());
  srand(seed);
  long id;
  do {
    id = rand();
  } while (id == 0);
  return id;
}

bool ArgumentsValid(int version, const void *data, uint32_t dataLen, void **dataOut,
                    uint32_t *dataOutLen) {
  if (version == 0 || (data == nullptr && dataLen != 0) ||
      ((dataOut == nullptr) != (dataOutLen == nullptr))) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return false;
  }
  if (dataLen > VMCOMM_MAX_DATA_SIZE) {
    VMCOMM_LOG(LOG_ERR, "Message too long: %d", static_cast<int>(dataLen));
    return false;
  }
  return true;
}

// Hands the response to the caller. The length comes from the host: one
// beyond the frame's data would copy whatever lies after it. Callers read
// the reply as text, so a NUL follows it, past the length the host gave.
int TakeResponse(const VMCommMessage &frame, int *status, void **dataOut, uint32_t *dataOutLen) {
  if (frame.dataOutLen > VMCOMM_MAX_DATA_SIZE) {
    VMCOMM_LOG(LOG_ERR, "Invalid response data length from host: %u", frame.dataOutLen);
    *status = VMCOMM_ERR_COMM;
    return -1;
  }
  if (dataOut != nullptr) {
    char *buf = static_cast<char *>(malloc(frame.dataOutLen + 1));
    if (buf == nullptr) {
      VMCOMM_LOG(LOG_ERR, "Failed to malloc memory for dataout");
      *status = VMCOMM_ERR_NO_MEMORY;
      return -1;
    }
    memcpy(buf, frame.dataBuf, frame.dataOutLen);
    buf[frame.dataOutLen] = '\0';
    *dataOut = buf;
    *dataOutLen = frame.dataOutLen;
  }
  *status = frame.errCode;
  return 0;
}

// The requester gives up; a late answer is left for the bridge's sweep.
int GiveUp(int *status, int code, long id) {
  *status = code;
  VMCommSetExpiredMessage(id, VMCOMM_KEY_HOST_RESPONSE);
  return -1;
}

}  // namespace

extern "C" {

VMCOMM_API int VMCommGuestCommand(int *status, int command, int version, const void *data,
                                  uint32_t dataLen, void **dataOut, uint32_t *dataOutLen,
                                  int needResponse, uint32_t timeoutUs) {
  if (status == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  if (!ArgumentsValid(version, data, dataLen, dataOut, dataOutLen)) {
    *status = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  long id = DrawRequestId();
  VMCommMessage frame;
  memset(&frame, 0, sizeof frame);
  frame.mtype = id;
  frame.isRequest = 1;
  frame.needResponse = static_cast<uint32_t>(needResponse);
  frame.dataInLen = dataLen;
  frame.command = static_cast<uint32_t>(command);
  frame.cmdVersion = static_cast<uint32_t>(version);
  if (data != nullptr) memcpy(frame.dataBuf, data, dataLen);

  if (VMCommSendMsgToQueue(VMCOMM_KEY_TO_HOST, &frame) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to send command");
    *status = VMCOMM_ERR_COMM;
    return -1;
  }
  if (needResponse == 0) return 0;

  // Only the sleeps count towards the time-out, so the first look comes
  // before any sleep and a time-out of 0 still looks once.
  uint64_t elapsedUs = 0;
  for (;;) {
    int err = 0;
    if (VMCommReceiveMsgFromQueue(VMCOMM_KEY_HOST_RESPONSE, &frame, id, &err) >= 0) {
      if (elapsedUs >= timeoutUs) break;
      return TakeResponse(frame, status, dataOut, dataOutLen);
    }
    if (err != ENOMSG) {
      VMCOMM_LOG(LOG_ERR, "Failed to receive response from host: %s", strerror(err));
      return GiveUp(status, VMCOMM_ERR_COMM, id);
    }
    elapsedUs += kPollStepUs;
    usleep(kPollStepUs);
    if (elapsedUs >= timeoutUs) break;
  }
  VMCOMM_LOG(LOG_ERR, "Failed to retrieve message from host [timeout]");
  return GiveUp(status, VMCOMM_ERR_TIMEOUT, id);
}

}  // extern "C"
