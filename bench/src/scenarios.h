// The benchmark's measurements, each against a running guest system.
#pragma once

#include <sys/types.h>

#include <vector>

#include "figures.h"
#include "testbed/guest_system.h"

namespace bench {

struct Settings {
  int requests = 500;       // one-at-a-time requests per figure
  int guestRequests = 200;  // VMCommGuestCommand calls
  int stream = 3000;        // requests of the throughput stream
  int window = 20;          // outstanding requests in the stream
};

// The port as the host sees it, from first byte written to last byte read:
// one request at a time, the host otherwise idle or sending a test request
// every 10 ms besides.
std::vector<Row> HostRoundTrips(testbed::GuestSystem& guest, const Settings& s);
// A stream of uptime requests with a fixed window of outstanding requests.
std::vector<Row> Throughput(testbed::GuestSystem& guest, const Settings& s);
// VMCommGuestCommand in this process with the host peer answering at once.
std::vector<Row> GuestRoundTrips(testbed::GuestSystem& guest, const Settings& s);
// VmLck and VmRSS of both daemons, and the CPU they use while the channel idles.
std::vector<Row> DaemonFigures(testbed::GuestSystem& guest);
// The command process, timed by the fork probe loaded into tessard.
std::vector<Row> CommandProcess(const Settings& s);

// A field of "/proc/<pid>/status" in KiB; -1 when absent.
long StatusKb(pid_t pid, const char* field);
// CPU time used so far, from "/proc/<pid>/schedstat", in nanoseconds.
long long CpuNs(pid_t pid);

// Both daemons as the benchmark starts them; fine for the system's tests too.
testbed::GuestSystemOptions BenchGuest();

}  // namespace bench
