/*
 * Starts a self-detaching binary and follows it by its pid file. The constructor forks a starter
 * that execs the binary, reaps that starter, then polls the pid file for a live pid. Because the
 * subreaper bit is set first, the detached daemon becomes this process's child, which lets Stop
 * collect its status with waitpid. Stop and the destructor share pid_, which Stop sets to 0.
 */
#include "testbed/daemon.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testbed {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reaps whatever ended among our children, keeping an eye out for `want`.
int Reap(pid_t want, bool block) {
  int status = 0;
  pid_t got = waitpid(want, &status, block ? 0 : WNOHANG);
  // -1 covers both a child not yet ended (WNOHANG returns 0) and a failed waitpid; otherwise a
  // death by SIGKILL (9) gives 137.
  if (got != want) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

pid_t ReadPidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

Daemon::Daemon(const std::string& binary, const std::string& pidFile, milliseconds wait,
               const std::function<void()>& beforeExec) {
  // Set before the fork so the process the starter leaves behind is reparented here rather than to
  // init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A pid file left from an earlier run would otherwise pass for a started daemon.
  unlink(pidFile.c_str());
  pid_t starter = fork();
  if (starter == 0) {
    if (beforeExec) beforeExec();
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (starter < 0) return;
  Reap(starter, true);  // the starting process ends once the daemon detached
  auto deadline = steady_clock::now() + wait;
  while (steady_clock::now() < deadline) {
    pid_t pid = ReadPidFile(pidFile);
    // Signal 0 only checks that the pid exists and may be signalled.
    if (pid > 0 && kill(pid, 0) == 0) {
      pid_ = pid;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Daemon::~Daemon() {
  if (pid_ > 0) Stop(SIGKILL);
}

int Daemon::Stop(int sig, milliseconds wait) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  auto deadline = steady_clock::now() + wait;
  int rc = -1;
  while ((rc = Reap(pid_, false)) < 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // On timeout the process is killed and reaped with a blocking wait so no zombie stays, yet -1 is
  // still returned.
  if (rc < 0) {
    kill(pid_, SIGKILL);
    Reap(pid_, true);
  }
  pid_ = 0;
  return rc;
}

long Daemon::CpuTicks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')', and +2 skips ") ". A vanished process gives empty text and -1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

}  // namespace testbed
