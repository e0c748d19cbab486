// channel_bench: what the host channel costs, measured on both daemons in
// the sandbox against the host peer on the fake port. Prints a table per run
// and the median of the runs. Run it inside the sandbox:
//   build/release/testing/sandbox -- build/release/bench/channel_bench [--runs N] [--requests N] [--window N]
#include <sys/prctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "scenarios.h"

namespace bench {
namespace {

// DaemonFigures sleeps this long between its two CPU readings and divides by it, so the idle
// figures come out per second.
constexpr std::chrono::seconds kIdleWindow(2);

void Append(std::vector<Row>* rows, std::vector<Row> more) {
  rows->insert(rows->end(), more.begin(), more.end());
}

// Builds one full set of rows for one run. The row order is fixed because MedianOfRuns pairs the
// rows of different runs by index. The braces end this guest before CommandProcess, which builds a
// guest of its own with the fork probe loaded.
std::vector<Row> OneRun(const Settings& s) {
  std::vector<Row> rows;
  {
    testbed::GuestSystem guest(BenchGuest());
    if (!guest.Ready()) throw std::runtime_error("the guest did not start");
    prctl(PR_SET_CHILD_SUBREAPER, 0);  // the sandbox's init reaps the command processes
    // Waits for the guest's version announcement, bounded by 3000 ms, before any figure is taken.
    guest.Peer().WaitAnnouncement(CMD_HOST_GUEST_VERSION, hostpeer::Ms(3000));
    Append(&rows, HostRoundTrips(guest, s));
    Append(&rows, Throughput(guest, s));
    Append(&rows, GuestRoundTrips(guest, s));
    // Taken last, after the load of the figures above has stopped.
    Append(&rows, DaemonFigures(guest));
  }
  Append(&rows, CommandProcess(s));
  return rows;
}

// Scans the arguments for name followed by a value. The first match wins, and the last argument
// can't be a name because it has no value. For example, --runs 5 gives 5, a lone trailing --runs
// gives fallback, and --runs x gives 0 through atoi.
int Option(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

testbed::GuestSystemOptions BenchGuest() {
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  options.tessard = TESSARD_PATH;
  return options;
}

// Example: a daemon whose CpuNs grows by 4,000,000 over the 2 s window shows 4e6 / 1e6 / 2 = 2
// ms/s.
std::vector<Row> DaemonFigures(testbed::GuestSystem& guest) {
  pid_t morvend = guest.Bridge().Pid();
  pid_t tessard = guest.Commands()->Pid();
  long long cpuMorvend = CpuNs(morvend);
  long long cpuTessard = CpuNs(tessard);
  std::this_thread::sleep_for(kIdleWindow);
  double seconds = std::chrono::duration<double>(kIdleWindow).count();
  auto perSecond = [&](long long before, pid_t pid) {
    return static_cast<double>(CpuNs(pid) - before) / 1e6 / seconds;
  };
  // StatusKb figures are in kB; 8192 becomes 8 MiB.
  auto mib = [](pid_t pid, const char* field) { return StatusKb(pid, field) / 1024.0; };
  return {
      {"morvend VmLck", "MiB", {mib(morvend, "VmLck")}, "target: at most 8 MiB"},
      {"morvend VmRSS", "MiB", {mib(morvend, "VmRSS")}, ""},
      {"tessard VmLck", "MiB", {mib(tessard, "VmLck")}, "target: at most 8 MiB"},
      {"tessard VmRSS", "MiB", {mib(tessard, "VmRSS")}, ""},
      {"morvend CPU while idle", "ms/s", {perSecond(cpuMorvend, morvend)}, "one 100 ms port wait per pass"},
      {"tessard CPU while idle", "ms/s", {perSecond(cpuTessard, tessard)}, "one 100 ms sleep per poll"},
  };
}

}  // namespace bench

int main(int argc, char** argv) {
  bench::Settings s;
  int runs = bench::Option(argc, argv, "--runs", 3);
  s.requests = bench::Option(argc, argv, "--requests", s.requests);
  // Never more outstanding than the request queue holds (409600 bytes).
  s.window = std::clamp(bench::Option(argc, argv, "--window", s.window), 1, 100);
  s.guestRequests = std::min(s.guestRequests, s.requests);
  // The stream sends six times as many requests as each round-trip figure: --requests 200 gives
  // 1200.
  s.stream = 6 * s.requests;
  utsname host{};
  uname(&host);
  printf("channel_bench: %d run(s), %d requests per figure, %d guest requests, a stream of %d, "
         "window %d; %s %s, %u CPUs\n",
         runs, s.requests, s.guestRequests, s.stream, s.window, host.sysname, host.release,
         std::thread::hardware_concurrency());
  // An exception in any run ends the program with status 1 and no median; the tables of runs
  // already done stay printed.
  try {
    std::vector<std::vector<bench::Row>> all;
    for (int run = 1; run <= runs; ++run) {
      all.push_back(bench::OneRun(s));
      bench::PrintTable(all.back(), "run " + std::to_string(run));
    }
    bench::PrintTable(bench::MedianOfRuns(all), "median of " + std::to_string(runs) + " runs");
  } catch (const std::exception& e) {
    fprintf(stderr, "channel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
