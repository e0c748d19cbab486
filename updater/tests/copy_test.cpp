// Writing an image over an existing target and reading it back, on real
// files: what lands in the target, the shared progress figure, and the log
// line of each failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <syslog.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_copy.h"

namespace {

const char kProgress[] = "/tmp/update.progress";
const std::string kDir = "/tmp/copy";

// The lines of this module, reduced to what follows "updater:<line>".
std::vector<std::string> Lines(const testbed::LogCursor &log, size_t atLeast) {
  static const std::regex prefix(R"(^updater:\d+)");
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
    gUpdtCopyJob = {0, 0, 0};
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

// A source of another length than asked for is not the image the caller
// means: what was read is written, and the copy fails.
TEST_F(Copy, ASourceOfAnotherLengthFailsTheCopy) {
  testbed::WriteFile(At("img"), "0123456789");
  struct Case {
    int64_t expected;
    const char *line;
  } cases[] = {
      {20, "] only 10 bytes, 20 bytes needed: (0) Success."},
      {8, "] only 10 bytes, 8 bytes needed: (0) Success."},
  };
  for (const Case &c : cases) {
    testbed::WriteFile(At("part"), "");
    gUpdtCopyJob = {0, 0, 0};
    testbed::LogCursor log;
    EXPECT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), c.expected, 3), -1);
    EXPECT_EQ(testbed::ReadFile(At("part")), "0123456789");
    EXPECT_EQ(gUpdtCopyJob.bytesDone, 10u);
    EXPECT_FALSE(std::filesystem::exists(kProgress)) << "no job total, no figure";
    EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTCopyFile) read file [" + At("img") +
                                                       c.line});
    testbed::LogCursor verifyLog;
    EXPECT_EQ(UPDTVerifyFile(At("img").c_str(), At("part").c_str(), c.expected, 3), -1);
    EXPECT_EQ(Lines(verifyLog, 1), std::vector<std::string>{
                                       "(UPDTVerifyFile) read file [" + At("img") + c.line});
  }
}

// The figure is rewritten only when it moves: a copy of 100 small blocks
// writes each of the 41 figures from 60 to 100 once.
TEST_F(Copy, TheFigureIsWrittenOncePerStep) {
  testbed::WriteFile(At("img"), std::string(400, 'i'));
  testbed::WriteFile(At("part"), "");
  testbed::WriteFile(kProgress, "");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Opens between the writes keep the kernel from folding equal events.
  ASSERT_GE(inotify_add_watch(watch, kProgress, IN_OPEN | IN_CLOSE_WRITE), 0);
  gUpdtCopyJob.bytesTotal = 400;
  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), 400, 4), 0);
  int writes = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char *p = events; p < events + n;) {
      auto *event = reinterpret_cast<inotify_event *>(p);
      writes += (event->mask & IN_CLOSE_WRITE) != 0;
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(writes, 41);
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:100:      ");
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

// An ext4 file system on a loop device, with a pre-sized target whose
// first bytes lie at a known offset of the image, so that a test can look
// at, and change, what the device holds beneath the page cache.
class OnDevice : public Copy {
 protected:
  static constexpr size_t kSize = 64 * 1024;
  const std::string image_ = "/run/copy-disk.img";
  const std::string mount_ = "/run/copy-mnt";
  std::string target_ = mount_ + "/part";
  off_t physical_ = -1;
  std::unique_ptr<updater_test::LoopDisk> disk_;

  void SetUp() override {
    Copy::SetUp();
    disk_ = std::make_unique<updater_test::LoopDisk>(image_, 8192, "/run/copy-disk");
    ASSERT_TRUE(disk_->Ready());
    std::filesystem::create_directories(mount_);
    ASSERT_EQ(mount(disk_->Loop().c_str(), mount_.c_str(), "ext4", 0, nullptr), 0);
    testbed::WriteFile(target_, std::string(kSize, 'x'));
    sync();
    physical_ = FirstByteOnImage(target_);
    ASSERT_GE(physical_, 0);
    testbed::WriteFile(At("img"), std::string(kSize, 'n'));
  }
  void TearDown() override {
    umount2(mount_.c_str(), MNT_DETACH);
    disk_.reset();
  }
  // Where the file's first byte lies in the image (the loop maps it 1:1).
  static off_t FirstByteOnImage(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    alignas(fiemap) char buf[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto *map = reinterpret_cast<fiemap *>(buf);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 1;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
    if (fd >= 0) close(fd);
    return ok ? static_cast<off_t>(map->fm_extents[0].fe_physical) : -1;
  }
  std::string OnImage(size_t count) const {
    std::string bytes(count, '\0');
    int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = pread(fd, bytes.data(), count, physical_);
    close(fd);
    return n == static_cast<ssize_t>(count) ? bytes : "<unreadable>";
  }
  void ChangeOnImage(off_t at, char byte) const {
    int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, &byte, 1, physical_ + at), 1);
    close(fd);
  }
};

TEST_F(OnDevice, TheCopiedImageIsOnTheDeviceWhenTheCopyReturns) {
  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), target_.c_str(), kSize, 4096), 0);
  EXPECT_EQ(OnImage(kSize), std::string(kSize, 'n'));
}

// The target reads back right through the page cache; only the device can
// say whether the image landed.
TEST_F(OnDevice, TheVerificationReadsTheDeviceNotTheCache) {
  testbed::WriteFile(target_, std::string(kSize, 'n'));
  sync();
  physical_ = FirstByteOnImage(target_);
  ASSERT_EQ(testbed::ReadFile(target_), std::string(kSize, 'n')) << "now cached";
  ChangeOnImage(5000, 'X');
  testbed::LogCursor log;
  EXPECT_EQ(UPDTVerifyFile(At("img").c_str(), target_.c_str(), kSize, 4096), -1);
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTVerifyFile) compare file [" + At("img") +
                                                     "] vs [" + target_ +
                                                     "] error at offset 0x4096"});
}

}  // namespace
