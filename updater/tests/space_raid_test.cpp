// The system partition's size on models that mirror it: the array is a
// loop device at "/dev/md0". A program of its own, because the RAID probe
// keeps its first answer for the whole process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_space.h"

namespace {

TEST(SysPartitionSize, WithRaidTheArrayIsMeasured) {
  std::filesystem::create_directories("/etc.defaults");
  testbed::WriteFile("/etc.defaults/zarninfo.conf", "supportraid=\"yes\"\n");
  testbed::LogCursor log;
  {
    updater_test::LoopDisk md("/tmp/md0.img", 310240, "/dev/md0", true);
    ASSERT_TRUE(md.Ready());
    EXPECT_EQ(UPDTCheckSysPartitionSize(300000), 1);
    EXPECT_EQ(UPDTCheckSysPartitionSize(300001), 0);
  }
  EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
  EXPECT_EQ(log.TextsOf("updater_space", 2),
            (std::vector<std::string>{"System Partition is not sufficient. (310240 < 310241)",
                                      "Failed to open [/dev/md0]"}));
}

}  // namespace
