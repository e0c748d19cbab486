// Starting one of our daemons inside the sandbox and stopping it again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testbed {

// A daemon that detaches itself: the test becomes a child subreaper, so the
// detached process stays its child and its exit status can be collected.
class Daemon {
 public:
  // Starts binary and waits for it to write pidFile; Pid() is 0 when it did
  // not come up in time. beforeExec runs in the starting child (to put it in
  // a cgroup, say).
  Daemon(const std::string& binary, const std::string& pidFile,
         std::chrono::milliseconds wait = std::chrono::milliseconds(5000),
         const std::function<void()>& beforeExec = nullptr);
  ~Daemon();  // kills what is still running
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends sig and waits for the end; the exit status (128 + n for a death
  // by signal n), or -1 when it did not end in time.
  int Stop(int sig, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // User plus system CPU time so far, in clock ticks.
  long CpuTicks() const;

 private:
  pid_t pid_ = 0;
};

// Reads a pid file; 0 when it holds no pid.
pid_t ReadPidFile(const std::string& path);

}  // namespace testbed
