// Programs run for at most a given time: real shell scripts, some of which
// never end, or leave a child of their own holding their output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "testbed/files.h"
#include "ylibc_error.h"
#include "ylibc_proc_bounded.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLimitMs = 300;

// Scripts that leave a child of their own write its pid here.
const char *const kChildPid = "/tmp/bounded.child";

// Whether the script's child is still alive a second after the call: a
// killed process takes a moment to go, and then stays a zombie of init's.
bool ChildStillRuns() {
  std::string pid = testbed::ReadFile(kChildPid);
  if (pid == "<missing>") return false;
  std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  for (int i = 0; i < 100; ++i) {
    std::string text = testbed::ReadFile(stat);
    if (text == "<missing>" || text.find(") Z ") != std::string::npos) return false;
    usleep(10000);
  }
  return true;
}

class Bounded : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(kChildPid);
    testbed::WriteScript("/tmp/exit3", "#!/bin/sh\necho \"$1 $2\"\necho more\nexit 3\n");
    testbed::WriteScript("/tmp/silent1", "#!/bin/sh\nexit 1\n");
    testbed::WriteScript("/tmp/hang", "#!/bin/sh\necho first\nexec sleep 30\n");
    // Ends at once, but its child keeps the output open.
    testbed::WriteScript("/tmp/leaves", std::string("#!/bin/sh\nsleep 30 &\necho $! > ") +
                                            kChildPid + "\necho first\n");
    // Hangs with a child in its group.
    testbed::WriteScript("/tmp/group", std::string("#!/bin/sh\nsleep 30 &\necho $! > ") +
                                           kChildPid + "\nwait\n");
  }
};

TEST_F(Bounded, ExecGivesTheExitCodeOrStopsTheProgramAtTheLimit) {
  EXPECT_EQ(YLIBCExecBounded(kLimitMs, "/tmp/exit3", "a", nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(YLIBCExecBounded(kLimitMs, "/tmp/none", nullptr, nullptr, nullptr, nullptr), 255);
  for (const char *program : {"/tmp/hang", "/tmp/group"}) {
    YLIBCErrSet(0, nullptr, 0);
    auto begin = Clock::now();
    EXPECT_EQ(YLIBCExecBounded(kLimitMs, program, nullptr, nullptr, nullptr, nullptr), -1);
    auto took = Clock::now() - begin;
    EXPECT_GE(took, milliseconds(kLimitMs)) << program;
    EXPECT_LT(took, milliseconds(kLimitMs + 2000)) << program;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_SYSTEM) << program;
  }
  EXPECT_FALSE(ChildStillRuns()) << "the program's group ends with it";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "nothing is left to reap";
  EXPECT_EQ(YLIBCExecBounded(0, "/tmp/exit3", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(YLIBCExecBounded(kLimitMs, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(Bounded, PopenLineKeepsTheFirstLineOrStopsTheProgramAtTheLimit) {
  const struct {
    const char *program;
    int size;
    int status;  // -1: stopped at the limit
    std::string line;
    int hasLine;
  } cases[] = {
      {"/tmp/exit3", 64, 3 << 8, "x y", 1},  // the rest of the output is dropped
      {"/tmp/exit3", 3, 3 << 8, "x ", 1},    // cut to the buffer
      {"/tmp/silent1", 64, 1 << 8, "", 0},
      {"/tmp/hang", 64, -1, "first", 1},     // wrote its line, then never ended
      {"/tmp/leaves", 64, -1, "first", 1},   // ended, but its output never did
      {"/tmp/group", 64, -1, "", 0},
  };
  for (const auto &c : cases) {
    char line[64];
    memset(line, 'X', sizeof line);
    int hasLine = -1;
    auto begin = Clock::now();
    EXPECT_EQ(YLIBCPopenLineBounded(kLimitMs, line, c.size, &hasLine, c.program, "x", "y",
                                    static_cast<char *>(nullptr)),
              c.status)
        << c.program;
    EXPECT_LT(Clock::now() - begin, milliseconds(kLimitMs + 2000)) << c.program;
    EXPECT_EQ(std::string(line), c.line) << c.program;
    EXPECT_EQ(hasLine, c.hasLine) << c.program;
    if (c.status < 0) {
      EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_SYSTEM) << c.program;
    }
  }
  EXPECT_FALSE(ChildStillRuns()) << "the program's group ends with it";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "nothing is left to reap";
  char line[8];
  int hasLine;
  EXPECT_EQ(YLIBCPopenLineBounded(kLimitMs, line, 0, &hasLine, "/tmp/exit3", nullptr), -1);
  EXPECT_EQ(YLIBCPopenLineBounded(kLimitMs, line, 8, nullptr, "/tmp/exit3", nullptr), -1);
  EXPECT_EQ(YLIBCPopenLineBounded(0, line, 8, &hasLine, "/tmp/exit3", nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

// The caller's SIGCHLD action would let the kernel reap the program before
// its status is read: it is set aside for the run and put back afterwards.
TEST_F(Bounded, KeepTheRealStatusWhateverTheCallersSigchldAction) {
  signal(SIGCHLD, SIG_IGN);
  EXPECT_EQ(YLIBCExecBounded(kLimitMs, "/tmp/exit3", nullptr, nullptr, nullptr, nullptr), 3);
  char line[8];
  int hasLine;
  EXPECT_EQ(YLIBCPopenLineBounded(kLimitMs, line, sizeof line, &hasLine, "/tmp/silent1", nullptr),
            1 << 8);
  struct sigaction now;
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
}

}  // namespace
