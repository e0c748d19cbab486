// The progress record, the message file and the update log, as the caller
// that polls them reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater_status.h"

namespace {

const char kProgress[] = "/tmp/update.progress";
const char kMessage[] = "/tmp/update.message";
const char kLog[] = "/var/log/zarnupdate.log";

bool IsRootsOwn(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 07777) == 0644 && st.st_nlink == 1;
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kProgress);
    std::filesystem::remove_all(kMessage);
    std::filesystem::create_directories("/var/log");
    unlink(kLog);
  }
};

TEST_F(Status, ProgressRecordsAreWrittenInPlaceWithoutTruncation) {
  struct Step {
    char stage;
    int value;
    const char *file;  // the whole file afterwards
  } steps[] = {
      {'P', 150, "P:100:      "},    // created by the first record, held to 100
      {'P', 5, "P:5:        "},      // ten characters over twelve
      {'A', -21, "A:-21:      "},    // a failure's negated code
      {'R', 0, "R:0:        "},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(UPDTSetProgress(s.stage, s.value), 0);
    EXPECT_EQ(testbed::ReadFile(kProgress), s.file) << s.stage << s.value;
  }
}

TEST_F(Status, ARecordIsDroppedWhileTheReaderHoldsTheLock) {
  testbed::WriteFile(kProgress, "C:40:      ");
  int fd = open(kProgress, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  EXPECT_EQ(UPDTWriteStatusFile(kProgress, "C:50:      ", 0), -2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UPDTWriteStatusFile(kProgress, "C:50:      ", 1), -2);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::microseconds(20 * 337));
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(testbed::ReadFile(kProgress), "C:40:      ");

  close(fd);
  EXPECT_EQ(UPDTWriteStatusFile(kProgress, "C:50:      ", 1), 0);
  EXPECT_EQ(testbed::ReadFile(kProgress), "C:50:      ");
}

TEST_F(Status, ALinkPlantedAtTheRecordIsNotFollowed) {
  testbed::WriteFile("/tmp/victim", "keep");
  ASSERT_EQ(symlink("/tmp/victim", kProgress), 0);
  EXPECT_EQ(UPDTSetProgress('A', 10), 0);
  EXPECT_EQ(testbed::ReadFile("/tmp/victim"), "keep");
  EXPECT_TRUE(IsRootsOwn(kProgress));
  EXPECT_EQ(testbed::ReadFile(kProgress), "A:10:      ");
  unlink("/tmp/victim");
}

// What the local user puts at a status file's name in "/tmp" is never
// written through nor kept: the file is made afresh as root's own, and the
// user has no hold on what the caller reads.
TEST_F(Status, WhatTheLocalUserPutsAtAStatusFileIsReplacedByRootsOwn) {
  const struct {
    const char *name;
    const char *path;
    bool folder;
    std::function<int()> write;
    const char *expected;  // the start of the file afterwards
  } cases[] = {
      {"their progress file", kProgress, false, [] { return UPDTSetProgress('A', -16); },
       "A:-16:"},
      {"their folder at the progress file", kProgress, true,
       [] { return UPDTSetProgress('A', -16); }, "A:-16:"},
      {"their message file", kMessage, false, [] { return UPDTSetMessage("extramsg", "root's"); },
       "extramsg=\"root's\""},
      {"their message file, for the refusal text", kMessage, false,
       [] { return UPDTSetExtraMessage("root's") < 0 ? -1 : 0; }, "extramsg=\"root's\"\n"},
  };
  for (const auto &c : cases) {
    SetUp();
    ASSERT_EQ(testbed::RunAsNobody([&] {
                if (c.folder) return mkdir(c.path, 0777) == 0 ? 0 : 1;
                testbed::WriteFile(c.path, "R:0:      extramsg=\"theirs\"\n");
                return chmod(c.path, 0666) == 0 ? 0 : 1;
              }),
              0)
        << c.name;
    EXPECT_EQ(c.write(), 0) << c.name;
    EXPECT_TRUE(IsRootsOwn(c.path)) << c.name;
    EXPECT_EQ(testbed::ReadFile(c.path).rfind(c.expected, 0), 0u) << c.name;
  }
}

// Where the kernel lets anyone hard-link what they can read, any file of
// root's may stand at a status file's name under a second name (made by root
// here: the kernel's guard is on, and the link count tells whoever made it).
// It is never written through nor read back: the status file is made afresh,
// and root's file keeps its bytes.
TEST_F(Status, ASecondNameOfRootsFileAtAStatusFileIsReplacedAfresh) {
  const char kRoots[] = "/tmp/roots.file";
  const std::string bytes = "R:0:      other=\"root's\"\n";
  const struct {
    const char *name;
    const char *path;
    std::function<int()> write;
    const char *expected;  // the whole status file afterwards
  } cases[] = {
      {"progress", kProgress, [] { return UPDTSetProgress('A', -16); }, "A:-16:      "},
      {"message", kMessage, [] { return UPDTSetMessage("extramsg", "new"); }, "extramsg=\"new\""},
      {"refusal text", kMessage, [] { return UPDTSetExtraMessage("new") < 0 ? -1 : 0; },
       "extramsg=\"new\"\n"},
  };
  for (const auto &c : cases) {
    SetUp();
    unlink(kRoots);
    testbed::WriteFile(kRoots, bytes);
    ASSERT_EQ(chmod(kRoots, 0644), 0);
    ASSERT_EQ(link(kRoots, c.path), 0) << c.name;
    EXPECT_EQ(c.write(), 0) << c.name;
    EXPECT_TRUE(IsRootsOwn(c.path)) << c.name;
    EXPECT_EQ(testbed::ReadFile(c.path), c.expected) << c.name;
    EXPECT_EQ(testbed::ReadFile(kRoots), bytes) << c.name;
    EXPECT_TRUE(IsRootsOwn(kRoots)) << c.name << ": the second name is gone";
  }
  unlink(kRoots);
}

// Anyone who can read the progress file can hold its lock, root's own file
// too. A record the caller acts on (the run's first and last) reaches it all
// the same: a run that failed never reads as the last one's success.
TEST_F(Status, TheRunsLastRecordStandsWhoeverHoldsTheLock) {
  for (int lock : {LOCK_SH, LOCK_EX}) {
    SetUp();
    testbed::WriteFile(kProgress, "R:0:      ");
    chmod(kProgress, 0644);
    testbed::NobodyHold hold([lock] {
      int fd = open(kProgress, O_RDONLY);
      return fd >= 0 && flock(fd, lock) == 0;
    });
    ASSERT_TRUE(hold.Taken());
    EXPECT_EQ(UPDTSetProgress('A', 10), -2) << "an ordinary record is dropped";
    EXPECT_EQ(UPDTSetProgressSure('A', -16), 0);
    EXPECT_EQ(testbed::ReadFile(kProgress), "A:-16:      ") << lock;
    EXPECT_TRUE(IsRootsOwn(kProgress));
  }
}

TEST_F(Status, AMessageRecordIsCutTo1023Characters) {
  std::string value(2000, 'x');
  EXPECT_EQ(UPDTSetMessage("extramsg", value.c_str()), 0);
  std::string expected = "extramsg=\"" + value;
  EXPECT_EQ(testbed::ReadFile(kMessage), expected.substr(0, 1023));
}

TEST_F(Status, TheRefusalTextReplacesItsLineAndKeepsTheOthers) {
  testbed::WriteFile(kMessage, "other=\"1\"\nextramsg=\"old\"\n");
  EXPECT_GE(UPDTSetExtraMessage("Please upgrade to ZEM 4.3 first."), 0);
  EXPECT_EQ(testbed::ReadFile(kMessage),
            "other=\"1\"\nextramsg=\"Please upgrade to ZEM 4.3 first.\"\n");

  std::filesystem::remove(kMessage);
  std::filesystem::create_directory(kMessage);
  testbed::MountTmpfs(kMessage, 1 << 16);  // nothing can be stored there
  testbed::LogCursor log;
  EXPECT_LT(UPDTSetExtraMessage("Please upgrade to ZEM 5.0 first."), 0);
  umount2(kMessage, MNT_DETACH);
  auto lines = log.TextsOf("updater_status", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(Failed to YLIBCFileSetKeyValue\[0x[0-9A-F]{4} \S+:\d+\])")))
      << lines[0];
}

TEST_F(Status, EachLogCallAppendsOneTimeStampedLine) {
  UPDTLog(nullptr);
  EXPECT_FALSE(std::filesystem::exists(kLog));
  UPDTLog("Start of the update...");
  UPDTLog("Congratulations!! The update has been completed!!");
  std::string log = testbed::ReadFile(kLog);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t)";
  EXPECT_TRUE(std::regex_match(log, std::regex(stamp + R"(Start of the update\.\.\.\n)" + stamp +
                                                "Congratulations!! The update has been completed!!\n")))
      << log;
}

}  // namespace
