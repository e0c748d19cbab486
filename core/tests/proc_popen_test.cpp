// Pipes to programs: routing of the mode letters, end of file, bookkeeping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "testbed/process.h"
#include "ylibc_error.h"
#include "ylibc_popen.h"

namespace {

// The whole file, read back to see what the code left there.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadAll(FILE* fp) {
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 256; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Prints "out" on standard output and "err" on standard error.
constexpr const char* kBoth = "echo out; echo err >&2";

TEST(Popen, ReadModesRouteTheProgramsOutputs) {
  struct Case {
    const char* mode;
    std::string seen;
  } cases[] = {{"r", "out\n"}, {"rB", "out\nerr\n"}, {"rE", "err\n"}, {"EBr", "out\nerr\n"},
               {"rBE", "err\n"}, {"re", "out\n"}};
  for (const Case& c : cases) {
    FILE* fp = YLIBCPopen("/bin/sh", c.mode, "-c", kBoth, nullptr);
    ASSERT_NE(fp, nullptr) << c.mode;
    EXPECT_EQ(ReadAll(fp), c.seen) << c.mode;
    EXPECT_EQ(YLIBCPclose(fp), 0) << c.mode;
  }
}

TEST(Popen, TheCallersEndIsInheritableUnlessAskedOtherwise) {
  for (const char* mode : {"r", "re"}) {
    FILE* fp = YLIBCPopen("/bin/true", mode, nullptr);
    ASSERT_NE(fp, nullptr);
    int flags = fcntl(fileno(fp), F_GETFD);
    EXPECT_EQ((flags & FD_CLOEXEC) != 0, mode[1] == 'e') << mode;
    YLIBCPclose(fp);
  }
}

TEST(Popen, WriteModeFeedsStandardInputAndEndsItAtClose) {
  FILE* fp = YLIBCPopen("/bin/sh", "w", "-c", "cat > /tmp/fed; echo noise; echo noise >&2", nullptr);
  ASSERT_NE(fp, nullptr);
  fputs("fed\nlines\n", fp);
  EXPECT_EQ(YLIBCPclose(fp), 0) << "cat saw end of file and finished";
  EXPECT_EQ(FileText("/tmp/fed"), "fed\nlines\n");
}

TEST(Popen, PcloseGivesTheRawWaitStatus) {
  struct Case {
    const char* path;
    const char* script;
    int status;
  } cases[] = {{"/bin/sh", "exit 1", 256}, {"/bin/sh", "kill -9 $$", SIGKILL},
               {"/tmp/none", nullptr, 32512}};
  for (const Case& c : cases) {
    FILE* fp = YLIBCPopen(c.path, "r", "-c", c.script, nullptr);
    ASSERT_NE(fp, nullptr) << c.path;
    EXPECT_EQ(ReadAll(fp), "");
    EXPECT_EQ(YLIBCPclose(fp), c.status) << (c.script ? c.script : c.path);
  }
}

TEST(Popen, BadModesAreRefusedBeforeAnythingStarts) {
  int before = OpenDescriptors();
  for (const char* mode : {"rw", "", "rx", "B", "ew"}) {
    YLIBCErrSet(0, nullptr, 0);
    if (mode[0] == 'e') mode = "we";  // a good one, to show the others differ
    FILE* fp = YLIBCPopen("/bin/touch", mode, "/tmp/started", nullptr);
    if (std::string(mode) == "we") {
      ASSERT_NE(fp, nullptr);
      EXPECT_EQ(YLIBCPclose(fp), 0);
      continue;
    }
    EXPECT_EQ(fp, nullptr) << mode;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS) << mode;
    EXPECT_TRUE(NoChildLeft()) << mode;
    struct stat st;
    EXPECT_NE(stat("/tmp/started", &st), 0) << mode;
  }
  YLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(YLIBCPopen(nullptr, "r", nullptr), nullptr);
  EXPECT_EQ(YLIBCPopen("/bin/true", nullptr, nullptr), nullptr);
  EXPECT_EQ(YLIBCPopenv("/bin/true", "r", nullptr), nullptr);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Popen, PcloseOfAStreamItDidNotOpenLeavesItOpen) {
  FILE* fp = fopen("/tmp/plain", "w+");
  ASSERT_NE(fp, nullptr);
  YLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(YLIBCPclose(fp), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_UNKNOWN_STREAM);
  EXPECT_EQ(fputs("still open", fp), 1);
  EXPECT_EQ(fclose(fp), 0);
  EXPECT_EQ(YLIBCPclose(nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

// The second program must not hold the first one's pipe, or the first
// reader would wait for an end of file that only comes when both are gone.
TEST(Popen, ALaterProgramDoesNotHoldAnEarlierPipe) {
  FILE* first = YLIBCPopen("/bin/echo", "r", "first", nullptr);
  FILE* second = YLIBCPopen("/bin/cat", "w", nullptr);  // runs until its input ends
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  alarm(10);
  EXPECT_EQ(ReadAll(first), "first\n");
  alarm(0);
  EXPECT_EQ(YLIBCPclose(first), 0);
  EXPECT_EQ(YLIBCPclose(second), 0);
}

// A stream closed with a plain fclose has a freed FILE but stays listed
// (in a child here, so that the stale record ends with it); starting the
// next program must not touch that FILE.
TEST(Popen, AStreamClosedWithPlainFcloseDoesNotHarmTheNextStart) {
  EXPECT_EQ(testbed::RunInChild([] {
              FILE* dropped = YLIBCPopen("/bin/true", "r", nullptr);
              if (dropped == nullptr) return 1;
              fclose(dropped);
              FILE* next = YLIBCPopen("/bin/echo", "r", "next", nullptr);
              if (next == nullptr || ReadAll(next) != "next\n") return 2;
              return YLIBCPclose(next) == 0 ? 0 : 3;
            }),
            0);
}

TEST(Popen, WorksForACallerWhoseStandardOutputIsClosed) {
  EXPECT_EQ(testbed::RunInChild([] {
              close(1);
              FILE* fp = YLIBCPopen("/bin/echo", "r", "hello", nullptr);
              if (fp == nullptr) return 1;
              std::string got = ReadAll(fp);
              if (YLIBCPclose(fp) != 0) return 2;
              return got == "hello\n" ? 0 : 3;
            }),
            0);
}

TEST(Popen, RunsAsTheFileOwnerWithP) {
  std::ofstream("/tmp/whoami") << "#!/bin/sh\nid -u\n";
  chmod("/tmp/whoami", 0755);
  ASSERT_EQ(chown("/tmp/whoami", 2, 2), 0);
  FILE* fp = YLIBCPopen("/tmp/whoami", "rp", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ReadAll(fp), "2\n");
  EXPECT_EQ(YLIBCPclose(fp), 0);
}

// Blocks until the process has ended, without reaping it when it is our
// child (when the kernel reaps it itself, the wait ends with ECHILD at that
// moment). One that is not our child is waited for until it is gone.
void AwaitEnd(pid_t pid) {
  siginfo_t info;
  int rc;
  while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  if (rc == 0) return;
  for (int i = 0; i < 10000 && kill(pid, 0) == 0; ++i) usleep(1000);
}

// A caller's SIGCHLD action that has the kernel reap its children.
struct ReapingAction {
  const char* name;
  void (*handler)(int);
  int flags;
};
const ReapingAction kReapingActions[] = {{"SIG_IGN", SIG_IGN, 0},
                                         {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};

int SetSigchld(const ReapingAction& a) {
  struct sigaction act = {};
  act.sa_handler = a.handler;
  act.sa_flags = a.flags;
  return sigaction(SIGCHLD, &act, nullptr);
}

bool SigchldIs(const ReapingAction& a) {
  struct sigaction now = {};
  sigaction(SIGCHLD, nullptr, &now);
  return now.sa_handler == a.handler && (now.sa_flags & SA_NOCLDWAIT) == a.flags;
}

// A program that exits with 3 ends before the close: it prints its id,
// closes its output and exits, and the caller sees it ended first.
int EndsBeforeTheClose() {
  FILE* fp = YLIBCPopen("/bin/sh", "r", "-c", "echo $$; exec >&-; exit 3", nullptr);
  if (fp == nullptr) return -2;
  pid_t pid = static_cast<pid_t>(atoi(ReadAll(fp).c_str()));
  if (pid <= 0) return -3;
  AwaitEnd(pid);
  return YLIBCPclose(fp);
}

// One that ends after it: it reads its input to the end that the close makes.
int EndsAfterTheClose() {
  FILE* fp = YLIBCPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 3", nullptr);
  if (fp == nullptr) return -2;
  return YLIBCPclose(fp);
}

// With SIGCHLD ignored or SA_NOCLDWAIT set, the program stays waitable from
// its start on: the close gives its real status whether it ended before the
// close or after, and the caller's action is back afterwards.
TEST(Popen, CloseGivesTheRealStatusWhateverTheCallersSigchldAction) {
  const struct {
    const char* name;
    int (*run)();
  } ends[] = {{"ends before the close", EndsBeforeTheClose},
              {"ends after the close", EndsAfterTheClose}};
  for (const ReapingAction& action : kReapingActions) {
    for (const auto& end : ends) {
      EXPECT_EQ(testbed::RunInChild([&] {
                  if (SetSigchld(action) != 0) return 1;
                  if (end.run() != 3 << 8) return 2;
                  return SigchldIs(action) ? 0 : 3;
                }),
                0)
          << action.name << ", " << end.name;
    }
  }
}

// While a stream is open the caller's other children stay waitable too; the
// close reaps those that ended, as the kernel would have, and leaves no
// zombie behind.
TEST(Popen, CloseReapsTheCallersOtherChildrenThatEndedMeanwhile) {
  for (const ReapingAction& action : kReapingActions) {
    EXPECT_EQ(testbed::RunInChild([&] {
                if (SetSigchld(action) != 0) return 1;
                FILE* fp = YLIBCPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 3", nullptr);
                if (fp == nullptr) return 2;
                pid_t other = fork();
                if (other == 0) _exit(0);
                AwaitEnd(other);
                if (YLIBCPclose(fp) != 3 << 8) return 3;
                if (kill(other, 0) == 0) return 4;  // left a zombie
                return SigchldIs(action) ? 0 : 5;
              }),
              0)
        << action.name;
  }
}

void CountSigchld(int) {}

// The kernel reaped a child that ended: it can no longer be waited for.
bool ForkedChildIsReapedByTheKernel() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  AwaitEnd(child);
  return waitpid(child, nullptr, 0) < 0 && errno == ECHILD;
}

bool NothingMore() { return true; }

bool InstallCountingHandler() {
  struct sigaction act = {};
  act.sa_handler = CountSigchld;
  return sigaction(SIGCHLD, &act, nullptr) == 0;
}

// A stream changes the caller's SIGCHLD action at no moment: while it is
// open the kernel still reaps the caller's other children, a handler the
// caller installs meanwhile stays after the close, and a stream dropped with
// a plain fclose leaves no zombie, no descriptor and no other action behind.
TEST(Popen, AStreamNeverChangesTheCallersSigchldAction) {
  const struct {
    const char* name;
    bool (*whileOpen)();
    bool plainFclose;
    void (*handlerAfter)(int);  // nullptr: the reaping action set at the start
  } cases[] = {
      {"YLIBCPclose", ForkedChildIsReapedByTheKernel, false, nullptr},
      {"plain fclose", NothingMore, true, nullptr},
      {"handler installed while open", InstallCountingHandler, false, CountSigchld},
  };
  for (const ReapingAction& action : kReapingActions) {
    for (const auto& c : cases) {
      EXPECT_EQ(testbed::RunInChild([&] {
                  if (SetSigchld(action) != 0) return 1;
                  int descriptors = OpenDescriptors();
                  FILE* fp = YLIBCPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
                  if (fp == nullptr) return 2;
                  if (!c.whileOpen()) return 3;
                  if (c.plainFclose ? fclose(fp) != 0 : YLIBCPclose(fp) != 3 << 8) return 4;
                  // Blocks until every child is gone; one left waitable is a zombie.
                  if (waitpid(-1, nullptr, 0) >= 0 || errno != ECHILD) return 5;
                  if (OpenDescriptors() != descriptors) return 6;
                  if (c.handlerAfter != nullptr) {
                    struct sigaction now = {};
                    sigaction(SIGCHLD, nullptr, &now);
                    bool same = now.sa_handler == c.handlerAfter && (now.sa_flags & SA_NOCLDWAIT) == 0;
                    return same ? 0 : 7;
                  }
                  if (!SigchldIs(action)) return 8;
                  return ForkedChildIsReapedByTheKernel() ? 0 : 9;
                }),
                0)
          << action.name << ", " << c.name;
    }
  }
}

// What the caller does between reading the program's output and the close.
enum class BeforeClose { kNothing, kWaitsItself, kKillsTheKeeper };

// The program's parent is its keeper; the output's only line is the keeper's
// id. Returns the close's result, or -2 and below when the row went wrong.
int CloseAfter(const char* script, BeforeClose before, bool kernelReaps) {
  FILE* fp = YLIBCPopen("/bin/sh", "r", "-c", script, nullptr);
  if (fp == nullptr) return -2;
  pid_t keeper = static_cast<pid_t>(atoi(ReadAll(fp).c_str()));
  if (keeper <= 0 || keeper == getpid()) return -3;
  if (before == BeforeClose::kKillsTheKeeper && kill(keeper, SIGKILL) != 0) return -4;
  if (before == BeforeClose::kWaitsItself) {
    // Our own wait sees the keeper, which ends with 0 once the program has.
    int status = -1;
    pid_t reaped = wait(&status);
    bool sawKeeper = kernelReaps ? reaped < 0 && errno == ECHILD : reaped == keeper && status == 0;
    if (!sawKeeper) return -5;
  }
  YLIBCErrSet(0, nullptr, 0);
  int rc = YLIBCPclose(fp);
  if (rc == -1 && YLIBCErrGet() != YLIBC_ERR_UNKNOWN_STREAM) return -6;
  if (before == BeforeClose::kKillsTheKeeper) {
    int go = open("/tmp/popen.go", O_WRONLY);  // lets the program end
    if (go < 0) return -7;
    close(go);
  }
  return rc;
}

// The program's status is whatever its keeper stored; when the keeper was
// killed before it could store one, the close fails: neither success nor
// the keeper's own end by a signal may stand for the program's.
TEST(Popen, AProgramWhoseKeeperDiesFirstNeverReadsAsSuccess) {
  ASSERT_EQ(mkfifo("/tmp/popen.go", 0600), 0);
  const struct {
    const char* name;
    const char* script;
    BeforeClose before;
    int status;
  } rows[] = {
      {"exits 3", "echo $PPID; exit 3", BeforeClose::kNothing, 3 << 8},
      {"exits 3, its keeper reaped by the caller's own wait", "echo $PPID; exit 3",
       BeforeClose::kWaitsItself, 3 << 8},
      {"kills its keeper, then exits 3", "echo $PPID; kill -9 $PPID; exit 3", BeforeClose::kNothing,
       -1},
      {"its keeper killed from outside while it runs",
       "echo $PPID; exec >&-; read go </tmp/popen.go; exit 3", BeforeClose::kKillsTheKeeper, -1},
  };
  const ReapingAction actions[] = {{"SIG_DFL", SIG_DFL, 0}, kReapingActions[0], kReapingActions[1]};
  for (const ReapingAction& action : actions) {
    for (const auto& row : rows) {
      EXPECT_EQ(testbed::RunInChild([&] {
                  if (SetSigchld(action) != 0) return 1;
                  bool kernelReaps = action.handler != SIG_DFL || action.flags != 0;
                  int rc = CloseAfter(row.script, row.before, kernelReaps);
                  if (rc < -1) return 10 - rc;
                  if (rc != row.status) {
                    fprintf(stderr, "the close gave %d\n", rc);
                    return 2;
                  }
                  return SigchldIs(action) ? 0 : 3;
                }),
                0)
          << action.name << ", " << row.name;
    }
  }
  unlink("/tmp/popen.go");
}

// A daemon that ignores SIGCHLD and drops many streams with a plain fclose:
// each costs nothing that lasts but its record, and a later stream still
// gives its program's real status.
TEST(Popen, ManyStreamsDroppedWithPlainFcloseLeaveNothingBehind) {
  EXPECT_EQ(testbed::RunInChild([] {
              if (SetSigchld(kReapingActions[0]) != 0) return 1;
              int descriptors = OpenDescriptors();
              for (int i = 0; i < 1500; ++i) {
                FILE* fp = YLIBCPopen("/bin/true", "r", nullptr);
                if (fp == nullptr) return 2;
                fclose(fp);
              }
              if (waitpid(-1, nullptr, 0) >= 0 || errno != ECHILD) return 3;
              if (OpenDescriptors() != descriptors) return 4;
              FILE* fp = YLIBCPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
              if (fp == nullptr) return 5;
              return YLIBCPclose(fp) == 3 << 8 ? 0 : 6;
            }),
            0);
}

// A child of the caller that starts a program of its own, then the caller
// starts one while the child's is ended but not yet closed: each close gives
// its own program's status.
TEST(Popen, AForkedChildsStreamsKeepTheirStatusApartFromTheCallers) {
  FILE* held = YLIBCPopen("/bin/cat", "w", nullptr);  // in use across the fork
  ASSERT_NE(held, nullptr);
  int ended[2], closed[2];
  ASSERT_EQ(pipe(ended), 0);
  ASSERT_EQ(pipe(closed), 0);
  char byte = 'x';
  pid_t child = fork();
  if (child == 0) {
    FILE* fp = YLIBCPopen("/bin/sh", "r", "-c", "exit 5", nullptr);
    if (fp == nullptr) _exit(1);
    siginfo_t info;  // the program has ended and its status is stored
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) _exit(2);
    if (write(ended[1], &byte, 1) != 1 || read(closed[0], &byte, 1) != 1) _exit(3);
    _exit(YLIBCPclose(fp) == 5 << 8 ? 0 : 4);
  }
  ASSERT_EQ(read(ended[0], &byte, 1), 1);
  FILE* fp = YLIBCPopen("/bin/sh", "r", "-c", "exit 7", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(YLIBCPclose(fp), 7 << 8);
  ASSERT_EQ(write(closed[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (int fd : {ended[0], ended[1], closed[0], closed[1]}) close(fd);
  EXPECT_EQ(YLIBCPclose(held), 0);
}

}  // namespace
