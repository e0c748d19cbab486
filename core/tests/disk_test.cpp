// Disk, partition and HA probes: the partition tool is a stand-in script at
// "/sbin/sfdisk" that records its arguments and prints a prepared listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "zarn_disk.h"

namespace {

const char *const kPlatform = "/etc.defaults/zarninfo.conf";
const char *const kArgs = "/tmp/sfdisk.args";
const char *const kListing = "/tmp/sfdisk.out";

TEST(DiskSysDevicePath, FollowsTheRaidProbe) {
  std::filesystem::create_directories("/etc.defaults");
  struct Case {
    const char *platform;
    int size;
    std::string path;
  } cases[] = {
      {"supportraid=\"yes\"\n", 64, "/dev/md0"},
      {"supportraid=\"no\"\n", 64, "/dev/sda1"},
      {"supportraid=\"no\"\n", 5, "/dev"},  // cut to the buffer
  };
  for (const Case &c : cases) {
    testbed::WriteFile(kPlatform, c.platform);
    EXPECT_EQ(testbed::RunInChild([&] {
                char buf[64];
                memset(buf, 'x', sizeof buf);
                return ZARNDiskSysDevicePathGet(buf, c.size) == 0 && buf == c.path ? 0 : 1;
              }),
              0)
        << c.platform << c.size;
  }
  testbed::LogCursor cursor;
  char buf[8];
  EXPECT_EQ(ZARNDiskSysDevicePathGet(buf, 0), -1);
  EXPECT_EQ(ZARNDiskSysDevicePathGet(nullptr, 8), -1);
  auto lines = cursor.TextsOf("disk_sys_device_path_get", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "out put szDevPath can not be NULL and path length can't be zero");
}

class PartitionConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("/sbin");
    testbed::WriteFile("/sbin/sfdisk", std::string("#!/bin/sh\necho \"$@\" > ") + kArgs +
                                           "\ncat " + kListing + "\n");
    chmod("/sbin/sfdisk", 0755);
    unlink(kArgs);
  }
};

TEST_F(PartitionConfigs, TheDiskNameReachesTheToolTheSameWithOrWithoutDev) {
  testbed::WriteFile(kListing, "/dev/sda3  2048  4982527  4980480  fd  Linux raid autodetect\n");
  for (const char *disk : {"sda", "/dev/sda"}) {
    uint64_t start = 0, id = 0;
    EXPECT_EQ(RCPartitionConfigs(3, disk, &start, &id), 4980480) << disk;
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(id, 0xFDu);
    EXPECT_EQ(testbed::ReadFile(kArgs), "-l -uS -N3 /dev/sda\n") << disk;
  }
}

TEST_F(PartitionConfigs, TheFirstLineIsTakenByPosition) {
  struct Case {
    const char *listing;
    long sectors;
    uint64_t start, id;
  } cases[] = {
      {"/dev/sdb1\t63 \t 100\t38\t83\tLinux\n", 38, 63, 0x83},
      {"/dev/sdb1 1 2 3 ff junk\nsecond line\n", 3, 1, 0xFF},
      {"/dev/sdb1 start x count id \n", 0, 0, 0},  // text that is no number reads 0
      {"/dev/sda3 2048 4982527 4980480 fd\n", -1, 7, 7},  // no system name
      {"/dev/sda3 2048 4982527\n", -1, 7, 7},
      {"/dev/sda3\n", -1, 7, 7},
      {"", -1, 7, 7},
  };
  for (const Case &c : cases) {
    testbed::WriteFile(kListing, c.listing);
    uint64_t start = 7, id = 7;
    EXPECT_EQ(RCPartitionConfigs(1, "sdb", &start, &id), c.sectors) << c.listing;
    EXPECT_EQ(start, c.start) << c.listing;
    EXPECT_EQ(id, c.id) << c.listing;
  }
}

TEST_F(PartitionConfigs, BadArgumentsAndAMissingToolFail) {
  testbed::WriteFile(kListing, "/dev/sda1 1 2 3 83 Linux\n");
  uint64_t start, id;
  EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &id), -1);
  EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
  EXPECT_EQ(RCPartitionConfigs(1, std::string(80, 'a').c_str(), &start, &id), -1);
  EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, nullptr), 3);  // only the size wanted
  unlink("/sbin/sfdisk");
  EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), -1);
}

class HA : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("/etc.defaults");
    for (const char *p : {"/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active"}) {
      unlink(p);
    }
  }
  static void Configure(const char *supportHa, const char *runHa) {
    testbed::WriteFile(kPlatform, std::string("support_ha=\"") + supportHa + "\"\n");
    testbed::WriteFile("/etc/zarninfo.conf", std::string("runha=\"") + runHa + "\"\n");
  }
};

TEST_F(HA, BothKeysMakeANodeAndOnlyNoIsKept) {
  struct Case {
    const char *supportHa, *runHa;
    int running;
  } cases[] = {{"yes", "YES", 1}, {"Yes", "no", 0}, {"no", "yes", 0}};
  for (const Case &c : cases) {
    SetUp();
    Configure(c.supportHa, c.runHa);
    EXPECT_EQ(ZARNHAIsRunning(), c.running) << c.supportHa << c.runHa;
    EXPECT_EQ(access("/tmp/.ha.not.running", F_OK) == 0, c.running == 0);
  }
  // The kept "no" outlasts a configuration that now says yes.
  Configure("yes", "yes");
  EXPECT_EQ(ZARNHAIsRunning(), 0);
  // The positive marker wins over everything.
  testbed::WriteFile("/tmp/.ha.running", "");
  EXPECT_EQ(ZARNHAIsRunning(), 1);
}

// Anyone may put a link or a file in "/tmp", or a second name of any file
// of root's they can read where the kernel allows it: a marker counts only as
// root's own regular file under its one name, and the kept "no" is root's own
// even where another's stood.
TEST_F(HA, MarkersThatAreNotRootsOwnCountForNothing) {
  testbed::WriteFile("/tmp/anything", "");
  // Root's status file that every update leaves, readable by all.
  testbed::WriteFile("/tmp/update.progress", "R:0:      ");
  ASSERT_EQ(chmod("/tmp/update.progress", 0644), 0);
  const struct {
    const char *what;
    std::function<int(const char *)> plant;
  } plants[] = {
      {"a link", [](const char *m) { return symlink("/tmp/anything", m); }},
      {"a user's file",
       [](const char *m) {
         return testbed::RunAsNobody([m] {
           testbed::WriteFile(m, "");
           return chmod(m, 0644);
         });
       }},
      // Made by root here: the kernel's guard against such links is on, and
      // it is the link count that tells, whoever made the link.
      {"a second name of root's file", [](const char *m) { return link("/tmp/update.progress", m); }},
  };
  const struct {
    const char *marker;
    const char *supportHa;
    int running, active;
  } markers[] = {
      {"/tmp/.ha.running", "no", 0, 0},
      {"/tmp/.ha.not.running", "yes", 1, 0},
      {"/tmp/ha_role_active", "yes", 1, 0},
  };
  for (const auto &p : plants) {
    for (const auto &c : markers) {
      SetUp();
      Configure(c.supportHa, "yes");
      ASSERT_EQ(p.plant(c.marker), 0) << p.what;
      EXPECT_EQ(ZARNHAIsRunning(), c.running) << c.marker << ", " << p.what;
      EXPECT_EQ(ZARNHAIsActive(), c.active) << c.marker << ", " << p.what;
      struct stat st;
      if (c.running == 0) {
        ASSERT_EQ(lstat("/tmp/.ha.not.running", &st), 0) << c.marker;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.marker;
        EXPECT_EQ(st.st_uid, 0u) << c.marker;
        EXPECT_EQ(st.st_nlink, 1u) << c.marker;
      }
    }
  }
  // Whatever was made in a marker's place, root's file keeps its bytes.
  EXPECT_EQ(testbed::ReadFile("/tmp/update.progress"), "R:0:      ");
}

TEST_F(HA, ActiveNeedsTheRoleMarker) {
  Configure("yes", "yes");
  EXPECT_EQ(ZARNHAIsActive(), 0);
  testbed::WriteFile("/tmp/ha_role_active", "");
  EXPECT_EQ(ZARNHAIsActive(), 1);
  Configure("no", "yes");
  EXPECT_EQ(ZARNHAIsActive(), 0);
}

}  // namespace
