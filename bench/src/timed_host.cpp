/*
 * Drives the host end of a port link without the host peer's serving loop. Send queues a request
 * frame and flushes it at once. A frame may be written in pieces, with sent_ holding the place
 * between calls. The moment each frame's first byte goes out is stored by mtype. Next keeps
 * flushing while it waits, and pairs each answer with that moment to give its round trip.
 */
#include "timed_host.h"

#include <cstring>

namespace bench {
namespace {

// While a frame waits for room on the port, look again this often.
constexpr auto kWriteRetry = std::chrono::milliseconds(1);

}  // namespace

TimedHost::TimedHost(int portFd) : link_(hostpeer::PortLink(portFd)) {}

int64_t TimedHost::Send(uint32_t command) {
  VMCommMessage frame;
  memset(&frame, 0, sizeof frame);
  frame.mtype = nextId_++;
  frame.isRequest = 1;
  frame.needResponse = 1;
  frame.command = command;
  frame.cmdVersion = 1;
  out_.push_back(frame);
  Flush();
  return frame.mtype;
}

void TimedHost::Flush() {
  while (!out_.empty()) {
    const VMCommMessage& frame = out_.front();
    // A sent_ of 0 means this frame has not begun, so the stamp is its first byte; a frame written
    // in several pieces keeps its first stamp.
    if (sent_ == 0) firstByte_[frame.mtype] = Clock::now();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&frame);
    long n = link_->Put(bytes + sent_, sizeof frame - sent_);
    if (n <= 0) return;  // full (or gone: the answers will be missing)
    sent_ += static_cast<size_t>(n);
    // A short write leaves the frame at the front with sent_ marking the rest, so the next Flush
    // resumes mid-frame.
    if (sent_ < sizeof frame) return;
    out_.pop_front();
    sent_ = 0;
  }
}

std::optional<Arrival> TimedHost::Next(Clock::time_point deadline) {
  for (;;) {
    Flush();
    Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto wait = std::chrono::ceil<hostpeer::Ms>(deadline - now);
    // With frames still queued, each wait is cut to kWriteRetry so the loop returns to Flush; a
    // 500 ms deadline becomes repeated 1 ms waits.
    if (!out_.empty()) wait = std::min(wait, std::chrono::ceil<hostpeer::Ms>(kWriteRetry));
    Arrival a{};
    if (!link_->TakeFrame(&a.frame, wait)) continue;
    a.at = Clock::now();
    auto it = firstByte_.find(a.frame.mtype);
    // Only an answer (isRequest 0) to a stamped mtype is timed, and its entry is dropped; other
    // frames keep the zero roundTrip from Arrival a{}.
    if (it != firstByte_.end() && a.frame.isRequest == 0) {
      a.roundTrip = a.at - it->second;
      firstByte_.erase(it);
    }
    return a;
  }
}

}  // namespace bench
