// The liveness test, the pid-file reader and the retrying fgets and write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

#include "testbed/process.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

// gone has been reaped, so its pid names no process unless it is reused.
TEST(ProcAlive, AnswersForOneProcessOnly) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(YLIBCProcAlive(getpid()), 1);
  EXPECT_EQ(YLIBCProcAlive(gone), 0);
  EXPECT_EQ(YLIBCProcAlive(0), 0) << "0 would ask about the process group";
  EXPECT_EQ(YLIBCProcAlive(-1), 0) << "-1 would ask about every process";
  // A process of another user: the signal is refused, the process exists.
  EXPECT_EQ(testbed::RunInChild([] {
              // An unprivileged id makes the signal to pid 1 fail with EPERM; 2 marks a failed
              // switch.
              if (setuid(65534) != 0) return 2;
              return YLIBCProcAlive(1) == 1 ? 0 : 1;
            }),
            0);
}

// Only positive values within int pass: 2147483648 is INT_MAX plus one and reads as 0 rather than
// wrapping, and a missing file gives -1.
TEST(ProcPidFileRead, ReadsOnlyAProcessId) {
  struct Case {
    const char* content;  // nullptr: no file
    int result;
  } cases[] = {
      {"1234\n", 1234},     {"77", 77},       {"", 0},         {"abc\n", 0},
      {"0\n", 0},           {"-5\n", 0},      {"2147483647\n", INT_MAX},
      {"2147483648\n", 0},  {"4294967295\n", 0}, {nullptr, -1},
  };
  for (const Case& c : cases) {
    // Cleared on each row so the nullptr row finds no file left from the row before.
    unlink("/tmp/test.pid");
    if (c.content) std::ofstream("/tmp/test.pid") << c.content;
    EXPECT_EQ(YLIBCProcPidFileRead("/tmp/test.pid"), c.result) << (c.content ? c.content : "none");
  }
  EXPECT_EQ(YLIBCProcPidFileRead(nullptr), -1);
}

// SIGALRM every 20 ms without SA_RESTART interrupts the blocked call; at the
// last interruption the handler makes the call possible, so the call succeeds
// only when it is tried again after that many interruptions.
int g_interruptions = 0;
int g_wanted = 0;
int g_fds[2];
char g_drain[65536];
bool g_forWrite = false;

void OnAlarm(int) {
  // With g_wanted 3, the first two alarms only interrupt; the third stops the timer and unblocks
  // the call.
  if (++g_interruptions < g_wanted) return;
  itimerval stop = {};
  setitimer(ITIMER_REAL, &stop, nullptr);
  if (g_forWrite) {
    // Drains the full pipe so the blocked write can go through; in the read case a line is
    // supplied instead.
    read(g_fds[0], g_drain, sizeof g_drain);
  } else {
    write(g_fds[1], "line\n", 5);
  }
}

class Interrupted : public ::testing::TestWithParam<int> {
 protected:
  void Start(bool forWrite) {
    ASSERT_EQ(pipe(g_fds), 0);
    g_interruptions = 0;
    g_wanted = GetParam();
    g_forWrite = forWrite;
    // No SA_RESTART in the flags, so a blocked read or write fails with EINTR.
    struct sigaction act = {};
    act.sa_handler = OnAlarm;
    ASSERT_EQ(sigaction(SIGALRM, &act, nullptr), 0);
    itimerval every = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  void TearDown() override {
    itimerval stop = {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    signal(SIGALRM, SIG_DFL);
    close(g_fds[0]);
    close(g_fds[1]);
  }
  // With 2, the second alarm unblocks the pipe and the third attempt succeeds; with 3, all three
  // attempts are interrupted.
  bool ShouldSucceed() const { return GetParam() < 3; }
};

TEST_P(Interrupted, FgetsTriesThreeTimesAndKeepsErrno) {
  Start(false);
  // A duplicate, so fclose leaves g_fds[0] for TearDown to close.
  FILE* in = fdopen(dup(g_fds[0]), "r");
  char line[16];
  // The sentinel shows that errno is restored after the EINTR failures.
  errno = 4242;
  char* got = YLIBCProcFgets(line, sizeof line, in);
  EXPECT_EQ(errno, 4242);
  if (ShouldSucceed()) {
    ASSERT_EQ(got, line);
    EXPECT_STREQ(line, "line\n");
  } else {
    EXPECT_EQ(got, nullptr);
  }
  fclose(in);
}

TEST_P(Interrupted, WriteTriesThreeTimesAndKeepsErrno) {
  Start(true);
  // Filled without blocking until the pipe is full, then made blocking so that the tested write
  // blocks.
  fcntl(g_fds[1], F_SETFL, O_NONBLOCK);
  while (write(g_fds[1], g_drain, sizeof g_drain) > 0) {
  }
  fcntl(g_fds[1], F_SETFL, 0);
  errno = 4242;
  ssize_t written = YLIBCProcWrite(g_fds[1], "x", 1);
  EXPECT_EQ(errno, 4242);
  EXPECT_EQ(written, ShouldSucceed() ? 1 : -1);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, Interrupted, ::testing::Values(2, 3));

TEST(ProcFgetsAndWrite, RefuseBadArgumentsWithoutTouchingErrno) {
  char buf[8];
  errno = 4242;
  // Cleared so the check below sees only what these calls set.
  YLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(YLIBCProcFgets(nullptr, 8, stdin), nullptr);
  EXPECT_EQ(YLIBCProcFgets(buf, 0, stdin), nullptr);
  EXPECT_EQ(YLIBCProcFgets(buf, 8, nullptr), nullptr);
  EXPECT_EQ(YLIBCProcWrite(1, nullptr, 1), -1);
  EXPECT_EQ(YLIBCProcWrite(1, buf, 0), -1);
  EXPECT_EQ(YLIBCProcWrite(-1, buf, 1), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(errno, 4242);
}

}  // namespace
