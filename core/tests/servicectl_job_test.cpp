// Service jobs: the service-control tool is a stand-in script laid at its
// fixed path, which records its arguments and exits as the test asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "ylibc_error.h"
#include "ylibc_servicectl.h"

namespace {

const char* const kTool = "/usr/zarn/sbin/zarnservicectl";

class ServicectlJob : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("/usr/zarn/sbin");
    testbed::WriteFile(kTool,
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '[%s]' \"$a\" >> /tmp/servicectl.args; done\n"
                       "echo >> /tmp/servicectl.args\n"
                       "[ -e /tmp/servicectl.hang ] && exec sleep 600\n"
                       "[ -e /tmp/servicectl.member ] && { sleep 30 & echo $! > /tmp/servicectl.member; }\n"
                       "exit $(cat /tmp/servicectl.rc 2>/dev/null || echo 0)\n");
    ASSERT_EQ(chmod(kTool, 0755), 0);
    unlink("/tmp/servicectl.args");
    unlink("/tmp/servicectl.rc");
    unlink("/tmp/servicectl.hang");
    unlink("/tmp/servicectl.member");
  }
};

// Running or sleeping, not ended: a zombie counts as ended.
bool Running(pid_t pid) {
  std::string stat = testbed::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

void ReapAll(int) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

TEST_F(ServicectlJob, RunsTheToolWithAnArgumentVector) {
  EXPECT_EQ(YLIBServicectlJobStop("syslog-ng"), 0);
  EXPECT_EQ(YLIBServicectlJobStart("syslog-ng"), 0);
  // No shell reads the job name.
  EXPECT_EQ(YLIBServicectlJobStop("a; touch /tmp/injected"), 0);
  EXPECT_EQ(testbed::ReadFile("/tmp/servicectl.args"),
            "[--stop][syslog-ng]\n[--start][syslog-ng]\n[--stop][a; touch /tmp/injected]\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/injected"));
}

TEST_F(ServicectlJob, AFailingOrMissingToolIsAFailure) {
  testbed::WriteFile("/tmp/servicectl.rc", "3\n");
  EXPECT_EQ(YLIBServicectlJobStop("syslog-ng"), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_SYSTEM);
  unlink(kTool);
  EXPECT_EQ(YLIBServicectlJobStart("syslog-ng"), -1);
  for (const char* bad : {"", "--all"}) {
    EXPECT_EQ(YLIBServicectlJobStop(bad), -1) << bad;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(YLIBServicectlJobStop(nullptr), -1);
}

TEST_F(ServicectlJob, AHangingToolIsKilledAtTheBound) {
  testbed::WriteFile("/tmp/servicectl.hang", "");
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_EQ(YLIBServicectlJobStop("syslog-ng"), -1);
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_SYSTEM);
  double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(seconds, 19.0);
  EXPECT_LT(seconds, 30.0);
}

// A caller that ignores SIGCHLD or sets SA_NOCLDWAIT still gets the tool's
// real result.
TEST_F(ServicectlJob, TheToolsResultCountsWhateverTheCallersSigchldAction) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  } actions[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
  for (const Case& c : actions) {
    for (int rc : {0, 3}) {
      testbed::WriteFile("/tmp/servicectl.rc", std::to_string(rc) + "\n");
      EXPECT_EQ(testbed::RunInChild([&c] {
                  struct sigaction act = {};
                  act.sa_handler = c.handler;
                  act.sa_flags = c.flags;
                  sigaction(SIGCHLD, &act, nullptr);
                  return YLIBServicectlJobStop("syslog-ng") == 0 ? 0 : 1;
                }),
                rc == 0 ? 0 : 1)
          << c.name << " exit " << rc;
    }
  }
}

// A caller whose SIGCHLD handler reaps every child takes the tool's status
// itself: the tool has ended, which is no failure, and its process group,
// whose leader is gone, is not signalled (what is left in it runs on).
TEST_F(ServicectlJob, AToolReapedByTheCallerIsNoFailureAndItsGroupIsLeftAlone) {
  testbed::WriteFile("/tmp/servicectl.member", "");
  EXPECT_EQ(testbed::RunInChild([] {
              signal(SIGCHLD, ReapAll);
              return YLIBServicectlJobStop("syslog-ng") == 0 ? 0 : 1;
            }),
            0);
  pid_t member = std::stoi(testbed::ReadFile("/tmp/servicectl.member"));
  EXPECT_TRUE(Running(member));
  kill(member, SIGKILL);
}

}  // namespace
