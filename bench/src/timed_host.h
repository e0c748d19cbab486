// The host's end of the port, timed: requests go out as fast as the port
// takes them, and each answer is matched to the moment the first byte of its
// request was written. The host peer library serves in slices, which is right
// for tests and too coarse for a stopwatch; this uses its port link alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hostpeer/host_peer.h"

namespace bench {

using Clock = std::chrono::steady_clock;

struct Arrival {
  VMCommMessage frame;
  Clock::time_point at;      // the last byte read
  Clock::duration roundTrip; // from the request's first byte; 0 for frames we did not ask for
};

class TimedHost {
 public:
  explicit TimedHost(int portFd);

  // Queues a host request (needResponse 1); returns its mtype.
  int64_t Send(uint32_t command);
  // Writes what the port takes and returns the next frame from the guest,
  // or nothing once `deadline` has passed.
  std::optional<Arrival> Next(Clock::time_point deadline);

 private:
  void Flush();

  std::unique_ptr<hostpeer::Link> link_;
  std::deque<VMCommMessage> out_;
  size_t sent_ = 0;  // bytes of out_.front() already written
  std::unordered_map<int64_t, Clock::time_point> firstByte_;
  int64_t nextId_ = 1000;
};

}  // namespace bench
