// A short walk through the channel's queues, as the daemons use them: reset
// and size the three queues, carry one host request through key 3, answer it
// on key 2, and trim a response queue nobody reads. Run inside the sandbox.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vmcomm.h"

namespace {

// The key file must exist before ftok can derive keys from it. Each queue is removed and then
// re-created with the set capacity, which needs root's ids, because clearing and sizing run with
// the caller's own.
bool Prepare() {
  mkdir(VMCOMM_DIR, 0755);
  int fd = open(VMCOMM_KEY_FILE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  static const int kKeys[] = {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE};
  for (int key : kKeys) {
    if (VMCommMsgClear(key) != 0 || VMCommInitMsgQueue(key) != 0) return false;
    printf("queue key %d: id %d, capacity %d bytes\n", key, VMCommMsgGetId(key),
           VMCOMM_QUEUE_BYTES);
  }
  return true;
}

// The text is printed as dataOutLen - 1 bytes, leaving out the NUL that the reply's length counts;
// nothing is printed when dataOutLen is 0.
void Show(const char* what, const VMCommMessage& m) {
  printf("%-28s mtype=%ld isRequest=%u needResponse=%u command=%u version=%u errCode=%d "
         "in=%u out=%u data=\"%.*s\"\n",
         what, static_cast<long>(m.mtype), m.isRequest, m.needResponse, m.command, m.cmdVersion,
         m.errCode, m.dataInLen, m.dataOutLen, static_cast<int>(m.dataOutLen ? m.dataOutLen - 1 : 0),
         reinterpret_cast<const char*>(m.dataBuf));
}

}  // namespace

int main() {
  if (!Prepare()) {
    fprintf(stderr, "queue_demo: cannot prepare the queues: %s\n", strerror(errno));
    return 1;
  }
  VMCommMessage req;
  memset(&req, 0, sizeof req);
  // Sending refuses an mtype below 1; the memset keeps the reserved bytes and data at zero.
  req.mtype = 4242;
  req.isRequest = 1;
  req.needResponse = 1;
  req.command = CMD_GUEST_GET_UPTIME;
  req.cmdVersion = 1;
  if (VMCommSendMsgToQueue(VMCOMM_KEY_HOST_REQUEST, &req) != 0) return 1;
  Show("host request on key 3:", req);

  VMCommMessage work;
  // Type 0 takes the first frame on the queue.
  if (VMCommReceiveMsgFromQueue(VMCOMM_KEY_HOST_REQUEST, &work, 0, nullptr) < 0) return 1;
  const char reply[] = "{\"data\":{\"uptime\":42},\"success\":true}";
  // sizeof reply counts the closing NUL, so dataOutLen includes it.
  memcpy(work.dataBuf, reply, sizeof reply);
  work.dataOutLen = sizeof reply;
  work.isRequest = 0;
  work.isSuccess = 1;
  if (VMCommSendMsgToQueue(VMCOMM_KEY_TO_HOST, &work) != 0) return 1;
  VMCommMessage out;
  if (VMCommReceiveMsgFromQueue(VMCOMM_KEY_TO_HOST, &out, 0, nullptr) < 0) return 1;
  Show("answer taken from key 2:", out);

  int sent = 0;
  // Each send moves 4088 bytes, and 409600 bytes hold 100 of them, so the last 20 sends fail with
  // EAGAIN without a log line.
  for (long id = 1; id <= 120; ++id) {
    VMCommMessage late;
    memset(&late, 0, sizeof late);
    late.mtype = id;
    if (VMCommSendMsgToQueue(VMCOMM_KEY_HOST_RESPONSE, &late) == 0) ++sent;
  }
  printf("responses nobody reads on key 6: %d accepted of 120 (the queue holds 100)\n", sent);
  // With 100 frames waiting, more than 70, the trim takes 50 out, so 50 are expected to remain.
  VMCommCheckExpiredMessage(VMCOMM_KEY_HOST_RESPONSE);
  int left = 0;
  while (VMCommReceiveMsgFromQueue(VMCOMM_KEY_HOST_RESPONSE, &out, 0, nullptr) > 0) ++left;
  printf("after one trim: %d left\n", left);
  return 0;
}
