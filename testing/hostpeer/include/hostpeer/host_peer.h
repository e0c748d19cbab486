// The hypervisor's end of the host channel, for tests, benchmarks and demos.
//
// A HostPeer speaks whole VMCommMessage frames through a Link: the port link
// works on any descriptor that carries the 4096-byte frames as a byte stream
// (a pty master, a socket) and copes with short reads and writes; the queue
// link stands in for the bridge daemon and uses the guest's queues directly.
//
// What the peer does with the guest's frames:
//  - a request with needResponse non-zero is answered with the reply set for
//    its command (data, errCode, and faults: a delay, silence, a wrong
//    dataOutLen, the frame written in two pieces); it is recorded either way;
//  - a request with needResponse 0 is an announcement and is recorded;
//  - a response is the answer to one of our host commands and is kept until
//    WaitAnswer takes it.
//
// Any thread may pump the peer: a test may serve in a background thread
// while another thread waits for records; the waits then only look.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmcomm.h"

namespace hostpeer {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Where the peer's frames go to and come from.
class Link {
 public:
  virtual ~Link() = default;
  // Waits up to `wait` for the next whole frame of the guest; true when one is in `out`.
  virtual bool TakeFrame(VMCommMessage* out, Ms wait) = 0;
  // Writes without blocking; the number of bytes taken (0 when the other
  // side is full), or -1 when the link is gone.
  virtual long Put(const uint8_t* bytes, size_t len) = 0;
  // A queue takes only whole frames: a split or raw write cannot be made.
  virtual bool WholeFramesOnly() const = 0;
};

// The port: a descriptor carrying a byte stream of frames. The descriptor
// stays the caller's; it is switched to non-blocking.
std::unique_ptr<Link> PortLink(int fd);
// The bridge's place: takes the guest's frames from key 2, puts responses
// on key 6 and requests on key 3, as the bridge routes frames from the host.
std::unique_ptr<Link> QueueLink();

// The answer to one guest command code.
struct Reply {
  std::string data;                   // the bytes of dataBuf, written over the request's
  int32_t errCode = VMCOMM_ERR_NONE;
  std::optional<uint32_t> dataOutLen;  // a lie about the length; else data.size()
  Ms delay{0};                        // before the answer goes out
  bool silent = false;                // never answer
  size_t splitAt = 0;                 // non-zero: write that many bytes, pause, the rest
  Ms splitPause{0};
};

// A text reply the way the host sends texts: its NUL counted.
Reply TextReply(const std::string& text, int32_t errCode = VMCOMM_ERR_NONE);

struct HostCommand {
  uint32_t command = CMD_GUEST_TEST;
  uint32_t version = 1;
  std::string data;
  uint32_t needResponse = 1;
  int64_t mtype = 0;  // 0: the peer picks the next id of its own
};

class HostPeer {
 public:
  explicit HostPeer(std::unique_ptr<Link> link);

  void SetReply(uint32_t command, Reply reply);
  // Told of every frame as it goes: "host-request" (sent by Send), "reply"
  // (queued for a guest request), "answer", "announce" and "guest-request"
  // (received). Called with the peer's lock held: look, do not call back.
  using Observer = std::function<void(const char* kind, const VMCommMessage& frame)>;
  void SetObserver(Observer observer);

  // Sends a host command; returns its mtype, by which its answer is awaited.
  int64_t Send(const HostCommand& cmd);
  // Writes any frame, whole, or in two pieces with a pause between.
  void SendFrame(const VMCommMessage& frame, size_t splitAt = 0, Ms splitPause = Ms(0));
  // Writes raw bytes (partial frames, garbage); port links only.
  void WriteRaw(const std::string& bytes);

  // Serves for up to `slice`: answers, records, and writes what is due.
  void Pump(Ms slice);
  // Serves until `stop` turns true (for a background thread).
  template <typename Flag>
  void ServeUntil(const Flag& stop) {
    while (!stop) Pump(Ms(20));
  }

  std::optional<VMCommMessage> WaitAnswer(int64_t mtype, Ms timeout);
  // The first announcement with this command code not yet taken.
  std::optional<VMCommMessage> WaitAnnouncement(uint32_t command, Ms timeout);
  // The first guest request (needResponse non-zero) with this command code not yet taken.
  std::optional<VMCommMessage> WaitRequest(uint32_t command, Ms timeout);

  std::vector<VMCommMessage> Announcements() const;
  std::vector<VMCommMessage> Requests() const;

 private:
  struct Outgoing {
    uint64_t seq = 0;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    size_t pauseAt = 0;  // 0, or where the write stops for `pause`
    Ms pause{0};
    Clock::time_point due;
  };
  using Records = std::vector<std::pair<bool, VMCommMessage>>;  // taken?, frame

  void Enqueue(Outgoing out);
  void PushOutgoing(Outgoing out);
  void PumpLocked(Ms slice);
  void Handle(const VMCommMessage& frame);
  void Tell(const char* kind, const VMCommMessage& frame);
  void Answer(const VMCommMessage& request);
  bool WriteDue();  // true when nothing is left to write
  std::optional<VMCommMessage> WaitFor(Records HostPeer::*list, uint32_t command, Ms timeout);
  template <typename Pred>
  bool WaitUntil(Pred done, Ms timeout);

  std::unique_ptr<Link> link_;
  std::mutex io_;                    // one pump at a time
  mutable std::mutex mu_;            // everything below
  std::map<uint32_t, Reply> replies_;
  Observer observer_;
  std::vector<Outgoing> outgoing_;   // the first one may be under way
  std::map<int64_t, VMCommMessage> answers_;
  Records announcements_;
  Records requests_;
  int64_t nextId_ = 1000;
  uint64_t nextSeq_ = 1;
};

// One readable line for a frame: its fields and its data, non-printable
// bytes escaped, a text's closing NUL left out.
std::string Describe(const VMCommMessage& frame);

}  // namespace hostpeer
