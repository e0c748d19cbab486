// What each starting function reports when the kernel refuses the fork: run
// in a child confined to a pids cgroup that has room for that child alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testbed/pids_group.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "ylibc_popen.h"
#include "ylibc_proc.h"

namespace {

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 256; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(ForkFailure, EveryStarterFailsCleanlyWithItsCode) {
  struct Case {
    const char* name;
    std::function<bool()> failed;  // the call's failure result came back
    int code;                      // what the error record then holds (0: not set)
  } cases[] = {
      {"YLIBCProcForkEx", [] { return YLIBCProcForkEx(0) == -1; }, YLIBC_ERR_FORK},
      {"YLIBCExecl", [] { return YLIBCExecl("/bin/true", 0, nullptr) == -1; }, YLIBC_ERR_SYSTEM},
      {"YLIBCPopen", [] { return YLIBCPopen("/bin/true", "r", nullptr) == nullptr; }, YLIBC_ERR_FORK},
      {"YLIBCProcFork", [] { return YLIBCProcFork() == -1; }, 0},
  };
  testbed::PidsGroup group(1);
  ASSERT_TRUE(group.Ready());
  testbed::LogCursor log;
  for (const Case& c : cases) {
    int rc = testbed::RunInChild([&] {
      if (!group.Join()) return 9;
      openlog(nullptr, LOG_NDELAY, LOG_USER);  // the log's socket is not a leak
      int before = OpenDescriptors();
      YLIBCErrSet(0, nullptr, 0);
      if (!c.failed()) return 1;
      if (YLIBCErrGet() != c.code) return 2;
      return OpenDescriptors() == before ? 0 : 3;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
  auto texts = log.TextsOf("proc_fork_close_io", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "fork error, errno=Resource temporarily unavailable");
}

// Room for the process that waits for the program but not for the program:
// the stream ends at once and its close tells of a program that could not
// be started, as a failed exec does.
TEST(ForkFailure, APopenProgramThatCannotBeForkedClosesAsOneThatCannotRun) {
  testbed::PidsGroup group(2);
  ASSERT_TRUE(group.Ready());
  int rc = testbed::RunInChild([&] {
    if (!group.Join()) return 9;
    FILE* fp = YLIBCPopen("/bin/echo", "r", "never", nullptr);
    if (fp == nullptr) return 1;
    if (fgetc(fp) != EOF) return 2;
    return YLIBCPclose(fp) == 127 << 8 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
