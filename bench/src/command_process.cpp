// The cost of one command process inside tessard's own path: the fork probe
// (fork_probe.c) is loaded into the daemon and reports each step's time; the
// command process stops itself at the handler's door, so its memory can be
// read while it runs, and is then let go.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "probe_record.h"
#include "scenarios.h"
#include "timed_host.h"

namespace bench {
namespace {

constexpr int kWaitMs = 3000;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double NsToMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The benchmark's end of the probe's datagrams.
class ProbeSocket {
 public:
  ProbeSocket() {
    unlink(PROBE_SOCKET);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, PROBE_SOCKET, sizeof addr.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " PROBE_SOCKET);
    }
  }
  ~ProbeSocket() {
    close(fd_);
    unlink(PROBE_SOCKET);
  }
  // The next record, waiting up to waitMs.
  bool Take(ProbeRecord* r, int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    return recv(fd_, r, sizeof *r, 0) == static_cast<ssize_t>(sizeof *r);
  }

 private:
  int fd_ = -1;
};

struct Samples {
  std::vector<double> toHandler, forks, lock, held, exit, lockedKb, rssKb;
  std::map<int32_t, int64_t> exitCalled, dead;  // by pid

  void Note(const ProbeRecord& r) {
    if (r.kind == PROBE_DAEMON_FORK) held.push_back(NsToMs(r.t[1] - r.t[0]));
    if (r.kind == PROBE_EXIT) exitCalled[r.pid] = r.t[0];
  }
};

// The command process's record; other records met on the way are noted.
bool TakeCommand(ProbeSocket& probe, Samples* s, ProbeRecord* command) {
  while (probe.Take(command, kWaitMs)) {
    if (command->kind == PROBE_COMMAND) return true;
    s->Note(*command);
  }
  return false;
}

// Reads the stopped command process, lets it go on, and notes when it is gone.
void Release(const ProbeRecord& c, Samples* s) {
  s->toHandler.push_back(NsToMs(c.t[4] - c.t[0]));
  s->forks.push_back(NsToMs(c.t[1] - c.t[0]));
  s->lock.push_back(NsToMs(c.t[3] - c.t[2]));
  s->lockedKb.push_back(static_cast<double>(StatusKb(c.pid, "VmLck")));
  s->rssKb.push_back(static_cast<double>(StatusKb(c.pid, "VmRSS")));
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
  kill(c.pid, SIGCONT);
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) == 1) s->dead[c.pid] = MonotonicNs();
  close(pidfd);
}

std::vector<double> ExitTimes(const Samples& s) {
  std::vector<double> out;
  for (const auto& [pid, dead] : s.dead) {
    auto called = s.exitCalled.find(pid);
    if (called != s.exitCalled.end()) out.push_back(NsToMs(dead - called->second));
  }
  return out;
}

Row Spread(const char* name, const char* unit, const std::vector<double>& v, const char* note) {
  return {name, unit, {Percentile(v, 0.5), Percentile(v, 0.9), Percentile(v, 0.99)}, note};
}

}  // namespace

std::vector<Row> CommandProcess(const Settings& set) {
  ProbeSocket probe;
  setenv("LD_PRELOAD", FORK_PROBE_PATH, 1);
  testbed::GuestSystem guest(BenchGuest());
  unsetenv("LD_PRELOAD");
  if (!guest.Ready()) throw std::runtime_error("the guest did not start with the fork probe");
  prctl(PR_SET_CHILD_SUBREAPER, 0);  // the sandbox's init reaps the command processes
  TimedHost host(guest.Port().MasterFd());
  Samples s;
  for (int i = 0; i < set.requests; ++i) {
    int64_t id = host.Send(CMD_GUEST_GET_UPTIME);
    ProbeRecord command;
    if (!TakeCommand(probe, &s, &command)) throw std::runtime_error("no record from the fork probe");
    Release(command, &s);
    std::optional<Arrival> a;
    Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((a = host.Next(giveUp)) && a->frame.mtype != id) {
    }
  }
  ProbeRecord late;
  while (probe.Take(&late, 200)) s.Note(late);
  auto mib = [](const std::vector<double>& kb) { return Percentile(kb, 0.5) / 1024; };
  return {
      Spread("command process: fork to handler", "ms", s.toHandler, "no wait: two forks and the lock"),
      Spread("  fork, fork (daemon to grandchild)", "ms", s.forks, ""),
      Spread("  memory lock in the grandchild", "ms", s.lock, ""),
      Spread("  daemon loop held per command", "ms", s.held, "the middle child's fork and exit"),
      Spread("  exit of the command process", "ms", ExitTimes(s), ""),
      {"command process VmLck", "MiB", {mib(s.lockedKb)}, ""},
      {"command process VmRSS", "MiB", {mib(s.rssKb)}, ""},
  };
}

}  // namespace bench
