// Pid files: the single-instance test of the daemons and writing their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testbed/files.h"
#include "ylibc_error.h"
#include "ylibc_pid_file.h"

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

}  // namespace
