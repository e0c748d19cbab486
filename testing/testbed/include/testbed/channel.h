// The channel's run-time files and queues, as the daemons leave them at start.
#pragma once

#include <string>

namespace testbed {

// Makes /tmp/zarnvmcomm/ with the queue key file and an empty registry.
void PrepareChannelFiles();

// Frames waiting in the queue of a key (through the key file), or -1.
long QueueDepth(int key);

// A daemon's start drops the frames that wait in its queues, and one sent
// just before that moment goes with them, as after any restart. Waits (up to
// five seconds) until the queue of a key is empty and its last receive came
// from pid: a frame left there before the start tells when it is past.
bool WaitQueueTakenBy(int key, int pid);

// Leaves an empty frame in the queue of a key for WaitQueueTakenBy to see
// go, when that queue stands; true when one was left. Where none stands
// there is nothing to drop, and a daemon's start needs no waiting for.
bool LeaveFrame(int key);

// Removes every queue that uid created.
void RemoveQueuesMadeBy(int uid);

// Lowers the size of the queue table ("kernel.msgmni" of the sandbox's IPC
// namespace) to the queues in use plus room, until the object goes.
class QueueTableLimit {
 public:
  explicit QueueTableLimit(int room);
  ~QueueTableLimit();
  QueueTableLimit(const QueueTableLimit&) = delete;
  QueueTableLimit& operator=(const QueueTableLimit&) = delete;

 private:
  std::string old_;
};

}  // namespace testbed
