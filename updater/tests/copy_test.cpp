// Writing an image over an existing target and reading it back, on real
// files: what lands in the target, the shared progress figure, and the log
// line of each failure.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <syslog.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_copy.h"

namespace {

const char kProgress[] = "/tmp/update.progress";
const std::string kDir = "/tmp/copy";

// The lines of this module, reduced to what follows "updater_copy:<line>".
std::vector<std::string> Lines(const testbed::LogCursor &log, size_t atLeast) {
  static const std::regex prefix(R"(^updater_copy:\d+)");
  std::vector<std::string> out;
  auto ours = [](const testbed::LogRecord &r) { return std::regex_search(r.text, prefix); };
  for (const testbed::LogRecord &r : log.Matching(ours, atLeast)) {
    EXPECT_EQ(r.Level(), LOG_ERR) << r.text;
    out.push_back(std::regex_replace(r.text, prefix, ""));
  }
  return out;
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
    std::filesystem::remove(kProgress);
    gUpdtCopyJob = {0, 0};
  }
  static std::string At(const char *name) { return kDir + "/" + name; }
};

TEST_F(Copy, AnImageIsWrittenOverTheTargetsStartAndReadBack) {
  testbed::WriteFile(At("img"), "0123456789");
  testbed::WriteFile(At("part"), std::string(16, 'x'));
  gUpdtCopyJob.bytesTotal = 20;  // the copy and its verification
  testbed::LogCursor log;

  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), 10, 4), 0);
  EXPECT_EQ(testbed::ReadFile(At("part")), "0123456789xxxxxx");
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 10u);
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:80:      ");

  // The target is longer than the image: only the image's length is compared.
  ASSERT_EQ(UPDTVerifyFile(At("img").c_str(), At("part").c_str(), 10, 4), 0);
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 20u);
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:100:      ");
  EXPECT_TRUE(Lines(log, 0).empty());
}

TEST_F(Copy, AShortSourceIsCopiedWholeAndOnlyReported) {
  testbed::WriteFile(At("img"), "0123456789");
  testbed::WriteFile(At("part"), "");
  testbed::LogCursor log;
  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), 20, 3), 0);
  EXPECT_EQ(testbed::ReadFile(At("part")), "0123456789");
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 10u);
  EXPECT_FALSE(std::filesystem::exists(kProgress)) << "no job total, no figure";
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTCopyFile) read file [" + At("img") +
                                                     "] only 10 bytes, 20 bytes needed: (0) "
                                                     "Success."});
}

TEST_F(Copy, AMismatchNamesTheOffsetOfItsBlock) {
  testbed::WriteFile(At("a"), "0123456789");
  testbed::WriteFile(At("b"), "01234X6789");
  gUpdtCopyJob.bytesTotal = 10;
  testbed::LogCursor log;
  EXPECT_EQ(UPDTVerifyFile(At("a").c_str(), At("b").c_str(), 10, 4), -1);
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 4u) << "only the matching first block counts";
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:76:      ");
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTVerifyFile) compare file [" + At("a") +
                                                     "] vs [" + At("b") +
                                                     "] error at offset 0x4"});
}

TEST_F(Copy, EachFailureIsLoggedAndLeavesTheTargetAsFarAsItGot) {
  testbed::WriteFile(At("img"), "0123456789");
  testbed::WriteFile(At("short"), "0123");
  std::filesystem::create_directory(At("dir"));
  const std::string img = At("img"), missing = At("missing"), dir = At("dir");
  struct Case {
    bool verify;
    std::string first, second;
    std::string line;
  } cases[] = {
      {false, missing, img,
       "(UPDTCopyFile) open [" + missing + "] error: (2) No such file or directory."},
      {false, img, missing,
       "(UPDTCopyFile) open [" + missing + "] error: (2) No such file or directory."},
      {false, dir, At("short"), "(UPDTCopyFile) read file [" + dir + "] error: (21) Is a directory."},
      {true, img, missing,
       "(UPDTVerifyFile) open [" + missing + "] error: (2) No such file or directory."},
      {true, img, At("short"), "(UPDTVerifyFile) read file [" + At("short") + "] error: (0) Success."},
  };
  for (const Case &c : cases) {
    testbed::LogCursor log;
    auto run = c.verify ? UPDTVerifyFile : UPDTCopyFile;
    EXPECT_EQ(run(c.first.c_str(), c.second.c_str(), 10, 4), -1) << c.line;
    EXPECT_EQ(Lines(log, 1), std::vector<std::string>{c.line});
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing target is never created";
  EXPECT_EQ(testbed::ReadFile(At("short")), "0123");
}

TEST_F(Copy, AFullTargetStopsTheCopyAfterWhatFitted) {
  const std::string small = kDir + "/small";
  testbed::MountTmpfs(small, 4096);
  testbed::WriteFile(small + "/part", "");
  testbed::WriteFile(At("img"), std::string(3 * 4096, 'i'));
  testbed::LogCursor log;
  EXPECT_EQ(UPDTCopyFile(At("img").c_str(), (small + "/part").c_str(), 3 * 4096, 4096), -1);
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTCopyFile) write file [" + small +
                                                     "/part] error: (28) No space left on device."});
  EXPECT_EQ(testbed::ReadFile(small + "/part"), std::string(4096, 'i'));
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 4096u);
  umount(small.c_str());
}

TEST_F(Copy, UnusableArgumentsFailWithoutALog) {
  testbed::WriteFile(At("img"), "0123456789");
  std::string path = At("img");
  testbed::LogCursor log;
  for (auto run : {UPDTCopyFile, UPDTVerifyFile}) {
    EXPECT_EQ(run(nullptr, path.c_str(), 10, 4), -1);
    EXPECT_EQ(run(path.c_str(), nullptr, 10, 4), -1);
    EXPECT_EQ(run(path.c_str(), path.c_str(), 0, 4), -1);
    EXPECT_EQ(run(path.c_str(), path.c_str(), 10, 0), -1);
  }
  EXPECT_TRUE(Lines(log, 0).empty());
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 0u);
}

}  // namespace
