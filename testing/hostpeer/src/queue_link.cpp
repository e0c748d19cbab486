// The bridge daemon's place, without a port: the guest's frames are taken
// from the queue for the host and the host's frames are routed as the bridge
// routes them. Plain System V calls, so the stand-in does not lean on the
// channel library it helps to test.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "hostpeer/host_peer.h"

namespace hostpeer {
namespace {

constexpr Ms kPollStep(5);

// Looked up at every use: a daemon's start-up re-creates a queue that is
// not root's own.
int QueueId(int key) {
  key_t ipcKey = ftok(VMCOMM_KEY_FILE, key);
  if (ipcKey < 0) return -1;
  return msgget(ipcKey, IPC_CREAT | 0600);
}

class Queues : public Link {
 public:
  bool TakeFrame(VMCommMessage* out, Ms wait) override {
    Clock::time_point end = Clock::now() + wait;
    for (;;) {
      int id = QueueId(VMCOMM_KEY_TO_HOST);
      if (id >= 0 && msgrcv(id, out, VMCOMM_MSG_BODY_SIZE, 0, IPC_NOWAIT) >= 0) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  long Put(const uint8_t* bytes, size_t len) override {
    if (len != VMCOMM_MSG_SIZE) return -1;
    VMCommMessage frame;
    memcpy(&frame, bytes, sizeof frame);
    int id = QueueId(frame.isRequest != 0 ? VMCOMM_KEY_HOST_REQUEST : VMCOMM_KEY_HOST_RESPONSE);
    if (id < 0) return -1;
    if (msgsnd(id, &frame, VMCOMM_MSG_BODY_SIZE, IPC_NOWAIT) == 0) return static_cast<long>(len);
    return errno == EAGAIN ? 0 : -1;
  }

  bool WholeFramesOnly() const override { return true; }
};

}  // namespace

std::unique_ptr<Link> QueueLink() { return std::make_unique<Queues>(); }

}  // namespace hostpeer
