// Running programs and waiting for their exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "testbed/process.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

namespace {

// A small program: a shell script that exits with the number of its arguments.
void WriteScript(const std::string& path, const std::string& body, uid_t owner = 0,
                 gid_t group = 0) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  chown(path.c_str(), owner, group);
}

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

class Execl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WriteScript("/tmp/argc", "exit $#");
    WriteScript("/tmp/exit3", "exit 3");
    WriteScript("/tmp/killed", "kill -9 $$");
    WriteScript("/tmp/as-bin", "[ \"$(id -u)\" = 2 ] && [ \"$(id -ru)\" = 2 ] && exit 7; exit 1", 2, 2);
    WriteScript("/tmp/as-nobody-known", "exit 0", 4242, 4242);
  }
};

TEST_F(Execl, ReturnsTheExitCodeOrFailsForASignal) {
  struct Case {
    const char* name;
    std::function<int()> run;
    int result;
  } cases[] = {
      {"no arguments", [] { return YLIBCExecl("/tmp/argc", 0, nullptr); }, 0},
      {"three arguments", [] { return YLIBCExecl("/tmp/argc", 0xBB, "a", "b", "c", nullptr); }, 3},
      {"list ends at the first null", [] { return YLIBCExec("/tmp/argc", "a", nullptr, "c", nullptr); }, 1},
      {"exit 3", [] { return YLIBCExec("/tmp/exit3", nullptr, nullptr, nullptr, nullptr); }, 3},
      {"missing program", [] { return YLIBCExecl("/tmp/none", 0xAB, nullptr); }, 255},
      {"as the file's owner", [] { return YLIBCExecl("/tmp/as-bin", 0x1BB, nullptr); }, 7},
      {"owner without a record", [] { return YLIBCExecl("/tmp/as-nobody-known", 0x100, nullptr); }, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.result) << c.name;

  YLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(YLIBCExecl("/tmp/killed", 0, nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_SYSTEM);
}

TEST_F(Execl, RefusesTheDoubleForkAndNegativeFlagsBeforeStartingAnything) {
  for (int flags : {static_cast<int>(YLIBC_FORK_DOUBLE), 0xFB, -1}) {
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCExecl("/bin/touch", flags, "/tmp/started", nullptr), -1) << flags;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_FALSE(Exists("/tmp/started"));
}

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel would reap the child
// itself; the call still returns the real exit code and puts the caller's
// action back.
TEST_F(Execl, KeepsTheRealStatusWhateverTheCallersSigchldAction) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  } cases[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
               {"both", SIG_IGN, SA_NOCLDWAIT}};
  for (const Case& c : cases) {
    struct sigaction act = {};
    act.sa_handler = c.handler;
    act.sa_flags = c.flags;
    ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
    EXPECT_EQ(YLIBCExec("/tmp/exit3", nullptr, nullptr, nullptr, nullptr), 3) << c.name;
    EXPECT_EQ(YLIBCExecl("/tmp/none", 0, nullptr), 255) << c.name;
    struct sigaction after = {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, c.handler) << c.name;
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags) << c.name;
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
}

// The action is switched for the wait only, and whatever other child of the
// caller ends meanwhile is reaped afterwards, as the caller's action asks:
// switching back alone would leave it a zombie for good.
TEST_F(Execl, AnotherChildThatEndsDuringTheWaitIsNotLeftAZombie) {
  for (int flags : {0, SA_NOCLDWAIT}) {
    EXPECT_EQ(testbed::RunInChild([flags] {
                struct sigaction act = {};
                act.sa_handler = flags == 0 ? SIG_IGN : SIG_DFL;
                act.sa_flags = flags;
                sigaction(SIGCHLD, &act, nullptr);
                pid_t other = fork();
                if (other == 0) {
                  usleep(50000);
                  _exit(0);
                }
                if (YLIBCExecl("/bin/sleep", 0, "0.3", nullptr) != 0) return 1;
                return kill(other, 0) == 0 ? 2 : 0;
              }),
              0)
        << flags;
  }
}

}  // namespace
