// The per-thread error record and the error-log writer.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testbed/process.h"
#include "ylibc_error.h"

namespace {

// Returns the whole file as one string; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ErrorRecord, EachThreadKeepsItsOwnUntilItFailsAgain) {
  std::thread fresh([] {
    EXPECT_EQ(YLIBCErrGet(), 0);
    EXPECT_EQ(YLIBCErrorGetFile(), nullptr);
    EXPECT_EQ(YLIBCErrorGetLine(), 0);
    YLIBCErrSet(YLIBC_ERR_OPEN, "a.cpp", 10);
  });
  fresh.join();
  YLIBCErrSet(YLIBC_ERR_WRITE, "b.cpp", 20);
  // A failure recorded in another thread must not replace this thread's record.
  std::thread other([] { YLIBCErrSet(YLIBC_ERR_STAT, "c.cpp", 30); });
  other.join();
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_WRITE);
  EXPECT_STREQ(YLIBCErrorGetFile(), "b.cpp");
  EXPECT_EQ(YLIBCErrorGetLine(), 20);

  // A successful call leaves the last failure in place; a child inherits it.
  EXPECT_EQ(YLIBCErrorLogSet("/tmp/ok.log", "fine"), 0);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_WRITE);
  // The forked child starts with a copy of the parent's memory, so it sees the same record.
  EXPECT_EQ(testbed::RunInChild([] { return YLIBCErrGet() == YLIBC_ERR_WRITE ? 0 : 1; }), 0);
}

TEST(ErrorLogSet, AppendsTheTextAndANewline) {
  const std::string path = "/tmp/append.log";
  EXPECT_EQ(YLIBCErrorLogSet(path.c_str(), "first"), 0);
  EXPECT_EQ(Slurp(path), "first\n");
  // The file now lacks a final newline. The next append adds no separator, only the newline after
  // its own text.
  std::ofstream(path, std::ios::app) << "no newline";
  EXPECT_EQ(YLIBCErrorLogSet(path.c_str(), "second"), 0);
  EXPECT_EQ(Slurp(path), "first\nno newlinesecond\n");
}

TEST(ErrorLogSet, FailuresAreRecordedAndReported) {
  struct Case {
    const char* path;
    const char* text;
    int code;
  } cases[] = {
      {nullptr, "x", YLIBC_ERR_BAD_PARAMETERS},
      {"/tmp/null-text.log", nullptr, YLIBC_ERR_BAD_PARAMETERS},
      {"/tmp/no/such/folder.log", "x", YLIBC_ERR_OPEN},
  };
  for (const Case& c : cases) {
    // An arbitrary prior code, so each case proves that the failure overwrites the record.
    YLIBCErrSet(0x4242, "none", 0);
    EXPECT_EQ(YLIBCErrorLogSet(c.path, c.text), -1);
    EXPECT_EQ(YLIBCErrGet(), c.code) << (c.path ? c.path : "(null)");
    // The file field names the source file where the failure was recorded.
    EXPECT_STREQ(YLIBCErrorGetFile(), "error_log_set.cpp");
  }
  struct stat st;
  EXPECT_NE(stat("/tmp/null-text.log", &st), 0) << "nothing is written for a null text";
}

// The 4 KiB tmpfs is filled by a 4096-byte file, so the log text cannot be stored. This must
// surface as YLIBC_ERR_WRITE, not as success.
TEST(ErrorLogSet, AFullDiskShowsAtFlushAndIsAFailure) {
  ASSERT_EQ(mkdir("/tmp/full", 0755), 0);
  ASSERT_EQ(mount("tmpfs", "/tmp/full", "tmpfs", 0, "size=4k"), 0);
  std::string block(4096, 'x');
  { std::ofstream("/tmp/full/filler") << block; }
  // Cleared first so that a stale code cannot satisfy the check.
  YLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(YLIBCErrorLogSet("/tmp/full/log", "a line that cannot land"), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_WRITE);
  umount("/tmp/full");
}

}  // namespace
