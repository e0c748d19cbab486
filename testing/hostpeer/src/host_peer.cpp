/*
 * Plays the host end of the frame channel over a Link. It queues outgoing frames, writes them when
 * they are due, and sorts incoming frames into answers, announcements and guest requests,
 * answering requests from a per-command reply table. A blocked caller (Enqueue, WaitAnswer,
 * WaitFor) drives the link itself while it holds io_, so no background thread is needed; a caller
 * that cannot get io_ sleeps and looks again. mu_ guards the queue, the records, the replies and
 * the observer, and io_ lets only one thread touch the link at a time.
 */
#include "hostpeer/host_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace hostpeer {
namespace {

// Longest pump turn inside WaitUntil, so the awaited condition is rechecked at least this often.
constexpr Ms kSlice(20);
// Longest read wait while writes are still pending, so a link that would block is retried soon.
constexpr Ms kBusyStep(5);
// Enqueue throws if its bytes are not all written within this time.
constexpr Ms kFlushLimit(10000);

// The whole struct, padding included; Send zeroes its frame first, so that padding is
// deterministic there.
std::vector<uint8_t> Bytes(const VMCommMessage& frame) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&frame);
  return std::vector<uint8_t>(p, p + sizeof frame);
}

}  // namespace

// The NUL is counted: "ok" gives 3 bytes of data.
Reply TextReply(const std::string& text, int32_t errCode) {
  Reply r;
  r.data = text;
  r.data.push_back('\0');
  r.errCode = errCode;
  return r;
}

HostPeer::HostPeer(std::unique_ptr<Link> link) : link_(std::move(link)) {}

void HostPeer::SetReply(uint32_t command, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[command] = std::move(reply);
}

void HostPeer::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

// Takes no lock itself; every caller holds mu_, which guards observer_.
void HostPeer::Tell(const char* kind, const VMCommMessage& frame) {
  if (observer_) observer_(kind, frame);
}

// Blocks until the frame is written and returns its mtype, which is the key that WaitAnswer looks
// up.
int64_t HostPeer::Send(const HostCommand& cmd) {
  VMCommMessage frame;
  memset(&frame, 0, sizeof frame);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A zero mtype asks for the next id from the counter.
    frame.mtype = cmd.mtype != 0 ? cmd.mtype : nextId_++;
  }
  frame.isRequest = 1;
  frame.needResponse = cmd.needResponse;
  frame.command = cmd.command;
  frame.cmdVersion = cmd.version;
  // Longer data is cut to dataBuf's size, and dataInLen counts only what was copied.
  size_t len = std::min(cmd.data.size(), sizeof frame.dataBuf);
  memcpy(frame.dataBuf, cmd.data.data(), len);
  frame.dataInLen = static_cast<uint32_t>(len);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Tell("host-request", frame);
  }
  SendFrame(frame);
  return frame.mtype;
}

void HostPeer::SendFrame(const VMCommMessage& frame, size_t splitAt, Ms splitPause) {
  Outgoing out;
  out.bytes = Bytes(frame);
  // A split point of 0, or at or past the frame's end, means no split (pauseAt 0).
  out.pauseAt = splitAt < out.bytes.size() ? splitAt : 0;
  out.pause = splitPause;
  Enqueue(std::move(out));
}

void HostPeer::WriteRaw(const std::string& bytes) {
  // A queue link carries only whole frames, and raw bytes need not form one.
  if (link_->WholeFramesOnly()) throw std::logic_error("raw bytes need a port link");
  Outgoing out;
  out.bytes.assign(bytes.begin(), bytes.end());
  Enqueue(std::move(out));
}

// Queues the bytes and waits until they are written (the pause of a split
// included), serving the guest meanwhile.
void HostPeer::Enqueue(Outgoing out) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The sequence number marks this entry, so the wait below can tell when it has left the queue.
    seq = out.seq = nextSeq_++;
    out.due = Clock::now();
    PushOutgoing(std::move(out));
  }
  auto written = [this, seq] {
    return std::none_of(outgoing_.begin(), outgoing_.end(),
                        [seq](const Outgoing& o) { return o.seq == seq; });
  };
  if (!WaitUntil(written, kFlushLimit)) throw std::runtime_error("host peer: the guest reads nothing");
}

// A queue takes a frame only whole: a split frame goes whole once its
// second piece would be due.
void HostPeer::PushOutgoing(Outgoing out) {
  // Example: a split at byte 10 with a 50 ms pause on a queue link becomes the whole frame, due 50
  // ms later.
  if (link_->WholeFramesOnly() && out.pauseAt != 0) {
    out.due += out.pause;
    out.pauseAt = 0;
  }
  outgoing_.push_back(std::move(out));
}

void HostPeer::Pump(Ms slice) {
  std::lock_guard<std::mutex> io(io_);
  PumpLocked(slice);
}

// The caller holds io_. Each round writes what is due, then reads for at most the rest of the
// slice (5 ms while writes are pending). The loop runs at least once even for a zero slice.
void HostPeer::PumpLocked(Ms slice) {
  Clock::time_point end = Clock::now() + slice;
  do {
    bool idle = WriteDue();
    Ms wait = std::chrono::duration_cast<Ms>(end - Clock::now());
    if (!idle) wait = std::min(wait, kBusyStep);
    if (wait.count() < 0) wait = Ms(0);
    VMCommMessage frame;
    if (link_->TakeFrame(&frame, wait)) Handle(frame);
  } while (Clock::now() < end);
}

// Writes what is due without blocking. A frame under way is finished before
// any other starts: the stream has no way to resynchronise.
bool HostPeer::WriteDue() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!outgoing_.empty()) {
    // A new head is picked only when the front frame has not started. The rotate moves the
    // earliest-due frame to the front and keeps the others in order, and min_element takes the
    // first of equal times, so ties stay first in, first out.
    if (outgoing_.front().sent == 0) {
      auto first = std::min_element(outgoing_.begin(), outgoing_.end(),
                                    [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
      std::rotate(outgoing_.begin(), first, first + 1);
    }
    Outgoing& o = outgoing_.front();
    if (Clock::now() < o.due) return false;
    // The first piece of a split ends at pauseAt.
    size_t limit = o.pauseAt != 0 ? o.pauseAt : o.bytes.size();
    long n = link_->Put(o.bytes.data() + o.sent, limit - o.sent);
    // A failed write drops the frame, so one broken write cannot stall the queue for ever.
    if (n < 0) {
      fprintf(stderr, "hostpeer: the link is gone; %zu bytes not written\n", o.bytes.size() - o.sent);
      outgoing_.erase(outgoing_.begin());
      continue;
    }
    // The link would block, so the frame stays at the front for the next round.
    if (n == 0) return false;
    o.sent += static_cast<size_t>(n);
    if (o.sent == o.bytes.size()) {
      outgoing_.erase(outgoing_.begin());
    } else if (o.sent == o.pauseAt) {
      o.pauseAt = 0;
      o.due = Clock::now() + o.pause;
    }
  }
  // True only when the queue is empty.
  return true;
}

// Answers are keyed by mtype, so a second answer with the same mtype replaces the first. Requests
// that need a response are recorded and then answered.
void HostPeer::Handle(const VMCommMessage& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (frame.isRequest == 0) {
    Tell("answer", frame);
    answers_[frame.mtype] = frame;
  } else if (frame.needResponse == 0) {
    Tell("announce", frame);
    announcements_.push_back({false, frame});
  } else {
    Tell("guest-request", frame);
    requests_.push_back({false, frame});
    Answer(frame);
  }
}

// The response is the request answered in place: only the result fields and
// the start of dataBuf change.
void HostPeer::Answer(const VMCommMessage& request) {
  auto it = replies_.find(request.command);
  // With no reply, or a silent one, the request is recorded but never answered.
  if (it == replies_.end() || it->second.silent) return;
  const Reply& reply = it->second;
  VMCommMessage response = request;
  response.isRequest = 0;
  response.isSuccess = reply.errCode == VMCOMM_ERR_NONE ? 1 : 0;
  response.errCode = reply.errCode;
  // Reply data is cut to dataBuf's size; the request's bytes beyond it stay in the response.
  size_t len = std::min(reply.data.size(), sizeof response.dataBuf);
  memcpy(response.dataBuf, reply.data.data(), len);
  // An explicit dataOutLen may claim a length other than the bytes copied.
  response.dataOutLen = reply.dataOutLen.value_or(static_cast<uint32_t>(len));
  Tell("reply", response);
  Outgoing out;
  out.bytes = Bytes(response);
  out.seq = nextSeq_++;
  // The delay only moves the due time, so a later frame that is due sooner is written first.
  out.due = Clock::now() + reply.delay;
  out.pauseAt = reply.splitAt < out.bytes.size() ? reply.splitAt : 0;
  out.pause = reply.splitPause;
  PushOutgoing(std::move(out));
}

// The condition is checked under mu_ before each deadline test, so a result that arrives during
// the last pump is still seen.
template <typename Pred>
bool HostPeer::WaitUntil(Pred done, Ms timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done()) return true;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // The extra millisecond makes up for the duration_cast truncation, so the final pump reaches
    // the deadline.
    Ms slice = std::min(kSlice, std::chrono::duration_cast<Ms>(deadline - now) + Ms(1));
    std::unique_lock<std::mutex> io(io_, std::try_to_lock);
    if (io.owns_lock()) {
      PumpLocked(slice);
    } else {
      std::this_thread::sleep_for(kBusyStep);  // another thread serves; just look
    }
  }
}

// The answer is removed once taken, so a second wait on the same mtype times out.
std::optional<VMCommMessage> HostPeer::WaitAnswer(int64_t mtype, Ms timeout) {
  std::optional<VMCommMessage> got;
  WaitUntil([&] {
    auto it = answers_.find(mtype);
    if (it == answers_.end()) return false;
    got = it->second;
    answers_.erase(it);
    return true;
  }, timeout);
  return got;
}

// Takes the first unclaimed record with that command and marks it claimed. It stays in the list,
// so Announcements and Requests still return it.
std::optional<VMCommMessage> HostPeer::WaitFor(Records HostPeer::*list, uint32_t command, Ms timeout) {
  std::optional<VMCommMessage> got;
  WaitUntil([&] {
    for (auto& record : this->*list) {
      if (record.first || record.second.command != command) continue;
      record.first = true;
      got = record.second;
      return true;
    }
    return false;
  }, timeout);
  return got;
}

std::optional<VMCommMessage> HostPeer::WaitAnnouncement(uint32_t command, Ms timeout) {
  return WaitFor(&HostPeer::announcements_, command, timeout);
}

std::optional<VMCommMessage> HostPeer::WaitRequest(uint32_t command, Ms timeout) {
  return WaitFor(&HostPeer::requests_, command, timeout);
}

namespace {
// Drops the claimed flags and keeps the frames in arrival order.
std::vector<VMCommMessage> Frames(const std::vector<std::pair<bool, VMCommMessage>>& records) {
  std::vector<VMCommMessage> out;
  for (const auto& r : records) out.push_back(r.second);
  return out;
}
}  // namespace

std::vector<VMCommMessage> HostPeer::Announcements() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Frames(announcements_);
}

std::vector<VMCommMessage> HostPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Frames(requests_);
}

}  // namespace hostpeer
