// Pipes to programs: routing of the mode letters, end of file, bookkeeping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// With SIGCHLD ignored the caller has asked the kernel to reap its
// children. A program still running at the close is waited for all the
// same, with its real status: the action is switched for that wait alone.
// So the caller's other children are reaped as it asked while a stream is
// open, and a stream dropped with a plain fclose leaves the action alone.
TEST(Popen, WithSigchldIgnoredOnlyTheCloseSwitchesTheAction) {
  EXPECT_EQ(testbed::RunInChild([] {
              signal(SIGCHLD, SIG_IGN);
              pid_t other = fork();
              if (other == 0) {
                usleep(50000);
                _exit(0);
              }
              FILE* fp = YLIBCPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 3", nullptr);
              if (fp == nullptr) return 1;
              usleep(200000);  // the other child ends while the stream is open
              if (kill(other, 0) == 0) return 2;  // left a zombie
              if (YLIBCPclose(fp) != 3 << 8) return 3;
              FILE* dropped = YLIBCPopen("/bin/true", "r", nullptr);
              if (dropped == nullptr) return 4;
              fclose(dropped);
              struct sigaction after = {};
              sigaction(SIGCHLD, nullptr, &after);
              return after.sa_handler == SIG_IGN ? 0 : 5;
            }),
            0);
}

}  // namespace
