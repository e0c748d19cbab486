// Pid files: the single-instance test of the daemons and writing their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "ylibc_error.h"
#include "ylibc_pid_file.h"
#include "ylibc_proc.h"

namespace {

const char* const kPidFile = "/run/daemon.pid";

pid_t SleepingChild() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST(ProcAliveByPidFile, OnlyAnotherLiveProcessCounts) {
  pid_t live = SleepingChild();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const struct {
    std::string content;
    int alive;
  } cases[] = {
      {std::to_string(live) + "\n", 1},
      {std::to_string(live), 1},
      {std::to_string(dead) + "\n", 0},
      {std::to_string(getpid()) + "\n", 0},
      {"0\n", 0},
      {"-1\n", 0},
      {"", 0},
      {"abc\n", 0},
      {std::to_string(live) + "x\n", 0},
      {"99999999999999999999\n", 0},
  };
  for (const auto& c : cases) {
    testbed::WriteFile(kPidFile, c.content);
    EXPECT_EQ(YLIBCProcAliveByPidFile(kPidFile), c.alive) << testing::PrintToString(c.content);
  }
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);

  unlink(kPidFile);
  EXPECT_EQ(YLIBCProcAliveByPidFile(kPidFile), 0) << "no pid file";
  ASSERT_EQ(mkfifo(kPidFile, 0644), 0);
  EXPECT_EQ(YLIBCProcAliveByPidFile(kPidFile), 0) << "a FIFO is not waited on";
  unlink(kPidFile);
  ASSERT_EQ(chmod("/run", 0755), 0);
  EXPECT_EQ(YLIBCProcAliveByPidFile(nullptr), -1);
}

TEST(ProcPidFileCreate, ReplacesTheFileWholeWithOurPid) {
  testbed::WriteFile("/run/target", "keep");
  ASSERT_EQ(symlink("/run/target", kPidFile), 0);
  EXPECT_EQ(YLIBCProcPidFileCreate(kPidFile), 0);
  EXPECT_EQ(testbed::ReadFile(kPidFile), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(lstat(kPidFile, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testbed::ReadFile("/run/target"), "keep");
  EXPECT_EQ(testbed::CountEntriesWithPrefix("/run", "daemon.pid."), 0);
  // What was written reads back as this process: not "another one running".
  EXPECT_EQ(YLIBCProcAliveByPidFile(kPidFile), 0);
  EXPECT_EQ(YLIBCProcPidFileCreate("/run/no/such/daemon.pid"), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OPEN);
}

// Daemons started together: each asks whether another runs and then writes
// its pid file, as the start-up does. Exactly one may go on; the others
// stop at the pid file. Once the one that runs has ended, a new start works.
TEST(ProcPidFileCreate, OfDaemonsStartedTogetherOnlyOneRuns) {
  const char* path = "/run/together.pid";
  constexpr int kStarters = 8;
  int gate[2], won[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe2(won, O_NONBLOCK), 0);
  pid_t starters[kStarters];
  for (pid_t& starter : starters) {
    if ((starter = fork()) != 0) continue;
    close(gate[1]);
    char c;
    read(gate[0], &c, 1);  // all start at the same moment
    if (YLIBCProcAliveByPidFile(path) == 1 || YLIBCProcPidFileCreate(path) != 0) _exit(0);
    write(won[1], "w", 1);
    pause();
    _exit(0);
  }
  close(gate[1]);
  int stopped = 0;
  for (int tries = 0; tries < 200 && stopped < kStarters - 1; ++tries) {
    if (waitpid(-1, nullptr, WNOHANG) > 0) {
      ++stopped;
    } else {
      usleep(10000);
    }
  }
  char winners[kStarters];
  EXPECT_EQ(read(won[0], winners, sizeof winners), 1);
  EXPECT_EQ(stopped, kStarters - 1);
  EXPECT_EQ(YLIBCProcAliveByPidFile(path), 1);
  for (pid_t starter : starters) kill(starter, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  EXPECT_EQ(testbed::RunInChild([path] { return YLIBCProcPidFileCreate(path) == 0 ? 0 : 1; }), 0)
      << "the lock went with the daemon";
  // Reading its own pid file does not cost the daemon its lock, and a child
  // of the daemon does not hold it.
  EXPECT_EQ(testbed::RunInChild([path] {
              if (YLIBCProcPidFileCreate(path) != 0) return 1;
              if (YLIBCProcAliveByPidFile(path) != 0 || YLIBCProcPidFileRead(path) != getpid()) {
                return 2;
              }
              int second = testbed::RunInChild([path] {
                return YLIBCProcAliveByPidFile(path) == 1 && YLIBCProcPidFileCreate(path) == -1 &&
                               YLIBCErrGet() == YLIBC_ERR_EXISTS
                           ? 0
                           : 1;
              });
              return second == 0 ? 0 : 3;
            }),
            0);
  close(gate[0]);
  close(won[0]);
  close(won[1]);
  unlink(path);
}

}  // namespace
