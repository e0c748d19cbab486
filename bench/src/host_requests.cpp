// Host requests through both daemons, seen from the port.
#include <random>
#include <set>
#include <string>
#include <thread>

#include "scenarios.h"
#include "timed_host.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kAnswerWait(3000);
constexpr milliseconds kBackgroundEvery(10);
// Requests of an idle host come at random moments, not in step with the
// daemons' 100 ms waits.
constexpr int kIdleGapMaxMs = 100;

struct Sample {
  std::vector<double> ms;
  int lost = 0;
};

// Sends one request and waits for its answer; with `background`, a test
// request goes out every 10 ms meanwhile and its answer is dropped.
void OneRequest(TimedHost& host, uint32_t command, bool background,
                Clock::time_point* nextBackground, Sample* sample) {
  int64_t id = host.Send(command);
  Clock::time_point giveUp = Clock::now() + kAnswerWait;
  for (;;) {
    Clock::time_point until = background ? std::min(giveUp, *nextBackground) : giveUp;
    std::optional<Arrival> a = host.Next(until);
    if (background && Clock::now() >= *nextBackground) {
      host.Send(CMD_GUEST_TEST);
      *nextBackground += kBackgroundEvery;
    }
    if (a && a->frame.mtype == id) {
      sample->ms.push_back(Ms(a->roundTrip));
      return;
    }
    if (Clock::now() >= giveUp) {
      ++sample->lost;
      return;
    }
  }
}

Sample RoundTrips(TimedHost& host, uint32_t command, bool background, int count) {
  std::mt19937 random(command + (background ? 100 : 0));
  std::uniform_int_distribution<int> gap(0, kIdleGapMaxMs - 1);
  Sample sample;
  Clock::time_point nextBackground = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!background) std::this_thread::sleep_for(milliseconds(gap(random)));
    OneRequest(host, command, background, &nextBackground, &sample);
  }
  // Let the last background answers come in before the next figure.
  while (background && host.Next(Clock::now() + milliseconds(300))) {
  }
  return sample;
}

Row RoundTripRow(const std::string& name, const Sample& s, const char* boundBy) {
  return {name + (s.lost ? " (" + std::to_string(s.lost) + " lost)" : ""), "ms",
          {Percentile(s.ms, 0.5), Percentile(s.ms, 0.9), Percentile(s.ms, 0.99)}, boundBy};
}

}  // namespace

std::vector<Row> HostRoundTrips(testbed::GuestSystem& guest, const Settings& s) {
  TimedHost host(guest.Port().MasterFd());
  const char* idleBound = "morvend's 100 ms port wait";
  // Every request waits out tessard's sleep on an empty queue; its answer then
  // queues behind the background answers, one of which goes out per pass.
  const char* busyBound = "tessard's 100 ms sleep, then one frame to the host per morvend pass";
  return {
      RoundTripRow("uptime round trip, host idle", RoundTrips(host, CMD_GUEST_GET_UPTIME, false, s.requests),
                   idleBound),
      RoundTripRow("test round trip, host idle", RoundTrips(host, CMD_GUEST_TEST, false, s.requests),
                   idleBound),
      RoundTripRow("uptime round trip, host sending", RoundTrips(host, CMD_GUEST_GET_UPTIME, true, s.requests),
                   busyBound),
      RoundTripRow("test round trip, host sending", RoundTrips(host, CMD_GUEST_TEST, true, s.requests),
                   busyBound),
  };
}

std::vector<Row> Throughput(testbed::GuestSystem& guest, const Settings& s) {
  TimedHost host(guest.Port().MasterFd());
  std::set<int64_t> outstanding;
  int sent = 0;
  int answered = 0;
  Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  while (answered < s.stream) {
    while (static_cast<int>(outstanding.size()) < s.window && sent < s.stream) {
      outstanding.insert(host.Send(CMD_GUEST_GET_UPTIME));
      ++sent;
    }
    std::optional<Arrival> a = host.Next(Clock::now() + kAnswerWait);
    if (!a) break;  // what is still outstanding is lost
    if (outstanding.erase(a->frame.mtype) == 0) continue;
    ++answered;
    last = a->at;
  }
  double seconds = std::chrono::duration<double>(last - start).count();
  return {
      {"uptime stream, window " + std::to_string(s.window), "ans/s",
       {seconds > 0 ? answered / seconds : 0}, "morvend's 100 ms port wait once the whole window is inside the guest, and tessard's sleep"},
      {"  requests lost of " + std::to_string(s.stream), "count", {static_cast<double>(sent - answered)},
       ""},
  };
}

}  // namespace bench
