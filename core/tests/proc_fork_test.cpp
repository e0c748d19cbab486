// What the child of YLIBCProcForkEx sees for each flag, and the double fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "testbed/pids_group.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

extern char** environ;

namespace {

constexpr int kProbeFd = 900;  // a descriptor well above the standard ones

// Forks with the flags; the child exits with check()'s result (0: as expected).
int ChildSees(int flags, const std::function<int()>& check) {
  // Returns the child's exit status, -1 when the fork fails and -2 when the wait fails or the
  // child ends by a signal; only the low eight bits of check()'s result survive _exit.
  int pid = YLIBCProcForkEx(flags);
  // _exit skips atexit handlers and stdio flushing, so the child cannot write out buffers it
  // copied from the test process.
  if (pid == 0) _exit(check());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

bool IsDevNull(int fd) {
  struct stat st, null;
  // A matching st_rdev means something only for device files, hence the S_ISCHR check beside it.
  return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
         S_ISCHR(st.st_mode);
}

// F_GETFD fails with EBADF only for a closed descriptor; the flags it returns are not looked at.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

int EnvCount() {
  int n = 0;
  while (environ != nullptr && environ[n] != nullptr) ++n;
  return n;
}

class ProcForkEx : public ::testing::Test {
 protected:
  // Gives the parent four traits that the flags should reset in the child: an open high
  // descriptor, /tmp as folder, the ZEM_MARK variable and nice 5.
  void SetUp() override {
    ASSERT_EQ(dup2(open("/dev/zero", O_RDONLY), kProbeFd), kProbeFd);
    ASSERT_EQ(chdir("/tmp"), 0);
    setenv("ZEM_MARK", "1", 1);
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
  }
  void TearDown() override {
    close(kProbeFd);
    setpriority(PRIO_PROCESS, 0, 0);
    chdir("/");
  }
};

TEST_F(ProcForkEx, EachFlagPreparesTheChildAndOnlyThat) {
  const std::string path = getenv("PATH");
  // Each check runs in its own child. The row for 0 requires every trait from SetUp to arrive
  // unchanged and the child to lead no session. 0xBB holds 0x80, 0x20, 0x10, 0x08, 0x02 and 0x01
  // but not 0x04, so there the probe descriptor must stay open.
  struct Case {
    int flags;
    std::function<int()> check;
  } cases[] = {
      {0, [] { return IsOpen(kProbeFd) && !IsDevNull(1) && getenv("ZEM_MARK") &&
                      getpriority(PRIO_PROCESS, 0) == 5 && Cwd() == "/tmp" && getsid(0) != getpid()
                  ? 0 : 1; }},
      {0x01, [] { return IsDevNull(0) && IsDevNull(1) && IsDevNull(2) && IsOpen(kProbeFd) ? 0 : 1; }},
      {0x04, [] { return !IsOpen(kProbeFd) && IsOpen(0) && IsOpen(1) && IsOpen(2) ? 0 : 1; }},
      {0x08, [&] { return EnvCount() == 1 && getenv("PATH") && path == getenv("PATH") ? 0 : 1; }},
      {0x10, [] { return Cwd() == "/" ? 0 : 1; }},
      {0x20, [] { return getsid(0) == getpid() ? 0 : 1; }},
      {0x80, [] { return getpriority(PRIO_PROCESS, 0) == 0 ? 0 : 1; }},
      {0xBB, [&] { return IsDevNull(1) && IsOpen(kProbeFd) && EnvCount() == 1 && Cwd() == "/" &&
                          getsid(0) == getpid() && getpriority(PRIO_PROCESS, 0) == 0 ? 0 : 1; }},
  };
  for (const Case& c : cases) EXPECT_EQ(ChildSees(c.flags, c.check), 0) << "flags 0x" << std::hex << c.flags;
}

TEST_F(ProcForkEx, ClearingTheEnvironmentWithoutPathLeavesItEmpty) {
  std::string path = getenv("PATH");
  // With no PATH in the parent, clearing must leave nothing at all rather than an empty PATH.
  unsetenv("PATH");
  EXPECT_EQ(ChildSees(0x08, [] { return EnvCount() == 0 ? 0 : 1; }), 0);
  setenv("PATH", path.c_str(), 1);
}

// "once" is still in the stream's buffer at the fork; if the child's fclose could flush its copy,
// the file would hold 8 bytes instead of 4.
TEST_F(ProcForkEx, BufferedOutputIsWrittenOnceNotOncePerProcess) {
  FILE* out = fopen("/tmp/flushed", "w");
  ASSERT_NE(out, nullptr);
  fputs("once", out);
  EXPECT_EQ(ChildSees(0, [&] { return fclose(out) == 0 ? 0 : 1; }), 0);
  fclose(out);
  struct stat st;
  ASSERT_EQ(stat("/tmp/flushed", &st), 0);
  EXPECT_EQ(st.st_size, 4) << "\"once\" was written by the child too";
}

// The caller runs in a child that is a subreaper, so the orphaned grandchild
// comes back to the test instead of the sandbox's init.
struct DoubleForkRun {
  // The defaults fail the expectations, so a run in which nothing reports never passes: 0 is
  // neither 1 nor -1, and each true is checked as false.
  int callerResult = 0;     // what YLIBCProcForkEx returned in the caller
  bool callerHasChild = true;
  int grandchildReports = 0;  // 1 when the grandchild ran
  bool grandchildOfCaller = true;
  bool grandchildPrepared = false;  // flags 0x10 and 0x20 seen in the grandchild
};

// The tree is test, sub, caller, grandchild. Caller and grandchild each write one three-byte
// report, and the reading ends at end of file, once every holder of the write end has exited.
DoubleForkRun RunDoubleFork(int flags, const testbed::PidsGroup* group) {
  DoubleForkRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  pid_t sub = fork();
  if (sub == 0) {
    // The orphaned grandchild is re-parented to sub, which reaps it in its wait loop.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t caller = fork();
    if (caller == 0) {
      // Joining before the fork puts the caller's children under the group's limit; exit 9 sends
      // no report.
      if (group != nullptr && !group->Join()) _exit(9);
      pid_t self = getpid();
      int rc = YLIBCProcForkEx(flags);
      if (rc == 0) {
        char rep[3] = {'G', getppid() == self ? '1' : '0',
                       Cwd() == "/" && getsid(0) == getpid() ? '1' : '0'};
        write(fds[1], rep, sizeof rep);
        _exit(0);
      }
      errno = 0;
      // WNOHANG failing with ECHILD means the caller has no child left at all, because the middle
      // child was already reaped.
      bool noChild = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
      // The result travels as one character offset from '5': -1 becomes '4' and 1 becomes '6'.
      char rep[3] = {'C', static_cast<char>(rc + '5'), noChild ? '1' : '0'};
      write(fds[1], rep, sizeof rep);
      _exit(0);
    }
    close(fds[1]);
    while (wait(nullptr) > 0) {
    }
    _exit(0);
  }
  close(fds[1]);
  char rep[3];
  // Three bytes are below PIPE_BUF, so each report arrives whole and reports never interleave.
  while (read(fds[0], rep, sizeof rep) == static_cast<ssize_t>(sizeof rep)) {
    if (rep[0] == 'C') {
      run.callerResult = rep[1] - '5';
      run.callerHasChild = rep[2] != '1';
    } else {
      ++run.grandchildReports;
      run.grandchildOfCaller = rep[1] == '1';
      run.grandchildPrepared = rep[2] == '1';
    }
  }
  close(fds[0]);
  waitpid(sub, nullptr, 0);
  return run;
}

TEST(ProcForkExDouble, TheCallerGetsOneAndTheGrandchildIsNotItsChild) {
  // 0x70 is 0x40, 0x20 and 0x10; the grandchild reports on 0x10 and 0x20.
  DoubleForkRun run = RunDoubleFork(0x70, nullptr);
  EXPECT_EQ(run.callerResult, 1);
  EXPECT_FALSE(run.callerHasChild);
  EXPECT_EQ(run.grandchildReports, 1);
  EXPECT_FALSE(run.grandchildOfCaller);
  EXPECT_TRUE(run.grandchildPrepared);
}

TEST(ProcForkExDouble, AFailedSecondForkGivesMinusOneAndNoGrandchild) {
  // Only the caller joins, so its own count and the middle child's fill the group and the fork for
  // the grandchild fails.
  testbed::PidsGroup group(2);  // the caller and the middle child
  ASSERT_TRUE(group.Ready());
  testbed::LogCursor log;
  DoubleForkRun run = RunDoubleFork(YLIBC_FORK_DOUBLE, &group);
  EXPECT_EQ(run.callerResult, -1);
  EXPECT_EQ(run.grandchildReports, 0);
  auto texts = log.TextsOf("proc_fork", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Failed to fork(). errno=[11/Resource temporarily unavailable]");
}

}  // namespace
