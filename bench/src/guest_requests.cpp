// A program in the guest asking the host, as the identity queries do.
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "scenarios.h"
#include "timed_host.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kTimeoutUs = 10000000;  // the UUID query's time-out
constexpr int kGapMaxMs = 100;

// Counts only the calling thread, so the host peer's thread serving the request is left out. User
// and system time are summed in nanoseconds.
long long ThreadCpuNs() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  auto ns = [](const timeval& tv) { return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace

std::vector<Row> GuestRoundTrips(testbed::GuestSystem& guest, const Settings& s) {
  hostpeer::HostPeer& peer = guest.Peer();
  peer.SetReply(CMD_HOST_GET_UUID, hostpeer::TextReply("5b0c1e9e-7f3a-4c2d-9a51-2f6d8e4b7c10"));
  // Written on the host thread and read here, hence atomic. It holds only the latest reply's time,
  // as Clock ticks.
  std::atomic<int64_t> answeredAt{0};  // when the host wrote the last answer
  peer.SetObserver([&](const char* kind, const VMCommMessage&) {
    if (std::string(kind) == "reply") answeredAt = Clock::now().time_since_epoch().count();
  });
  std::atomic<bool> stop{false};
  std::thread host([&] { peer.ServeUntil(stop); });

  // The fixed seed 11 gives the same sequence of 0 to 99 ms gaps in every run.
  std::mt19937 random(11);
  std::uniform_int_distribution<int> gap(0, kGapMaxMs - 1);
  std::vector<double> roundTrip, afterAnswer;
  long long cpuNs = 0;
  int failed = 0;
  for (int i = 0; i < s.guestRequests; ++i) {
    std::this_thread::sleep_for(milliseconds(gap(random)));
    int status = 0;
    void* out = nullptr;
    uint32_t outLen = 0;
    long long cpu = ThreadCpuNs();
    Clock::time_point start = Clock::now();
    int rc = VMCommGuestCommand(&status, CMD_HOST_GET_UUID, 1, nullptr, 0, &out, &outLen, 1, kTimeoutUs);
    Clock::time_point end = Clock::now();
    // CPU is added for failed calls too, and the average below divides by all guestRequests, not
    // just the answered ones.
    cpuNs += ThreadCpuNs() - cpu;
    free(out);
    if (rc != 0 || status != VMCOMM_ERR_NONE) {
      ++failed;
      continue;
    }
    roundTrip.push_back(Ms(end - start));
    // Time from the last reply the host wrote to the client's return; for example, an answer at 40
    // ms and a return at 130 ms gives 90 ms.
    afterAnswer.push_back(Ms(end - Clock::time_point(Clock::duration(answeredAt.load()))));
  }
  // The host thread is stopped and joined before the observer is cleared, since the observer
  // refers to answeredAt on this stack.
  stop = true;
  host.join();
  peer.SetObserver(nullptr);

  std::string lost = failed ? " (" + std::to_string(failed) + " failed)" : "";
  return {
      {"guest request round trip" + lost, "ms",
       {Percentile(roundTrip, 0.5), Percentile(roundTrip, 0.9), Percentile(roundTrip, 0.99)},
       "the client's 100 ms poll and morvend's 100 ms port wait"},
      {"  of which after the host's answer", "ms",
       {Percentile(afterAnswer, 0.5), Percentile(afterAnswer, 0.9), Percentile(afterAnswer, 0.99)},
       "the client's 100 ms poll"},
      {"  client CPU per call", "ms", {Ms(std::chrono::nanoseconds(cpuNs)) / s.guestRequests}, ""},
  };
}

}  // namespace bench
