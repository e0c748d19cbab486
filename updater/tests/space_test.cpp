// The package analysis against real partitions and volumes: the partition
// tool is a stand-in at "/sbin/sfdisk" that prints a prepared line per
// partition, the RAID array and the disk's system partition are loop
// devices, the data volumes sized tmpfs mounts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>

#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater_settings.h"
#include "updater_space.h"

namespace {

namespace fs = std::filesystem;
// LayPackage rebuilds this folder on each call and points gUpdtSettings.szPackageDir at it.
const char kPkg[] = "/tmp/pkg";
// The system and the package share this model id unless a case gives another; a mismatch ends the
// analysis with 12.
const char kUnique[] = "zarn_x86_orva";

// Only buildnumber differs between files, so build alone decides each version case.
std::string Version(int build) {
  return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\nproductversion=\"6.2\"\n"
         "buildnumber=\"" +
         std::to_string(build) + "\"\n";
}

void LaySystem(int build, const std::string &unique = kUnique, bool raid = false) {
  fs::create_directories("/etc.defaults");
  testbed::WriteFile("/etc.defaults/zarninfo.conf", "unique=\"" + unique + "\"\nsupportraid=\"" +
                                                        (raid ? "yes" : "no") + "\"\n");
  testbed::WriteFile("/etc.defaults/VERSION", Version(build));
}

// extractKiB is the unpacked system that the partition check weighs; packagesKiB is used by the
// volume check in VolumeCheck, and the index and pack sizes are fixed at 1 KiB.
void LayPackage(int build, long long extractKiB, long long packagesKiB,
                const std::string &unique = kUnique) {
  fs::remove_all(kPkg);
  fs::create_directories(kPkg);
  testbed::WriteFile(std::string(kPkg) + "/VERSION",
                     "unique=\"" + unique + "\"\n" + Version(build) + "extractsize=\"" +
                         std::to_string(extractKiB) + "\"\npackageextractsize=\"" +
                         std::to_string(packagesKiB) +
                         "\"\nindexdbextractsize=\"1\"\nzarnhdpackimgextractsize=\"1\"\n");
  // The path goes into the global settings, so every later call in this program sees this package
  // until the next LayPackage.
  snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", kPkg);
}

// Partition 1 of the given sectors and partition 3 starting at start3.
void LayPartitions(long sectors1, long start3) {
  fs::create_directories("/sbin");
  testbed::WriteScript("/sbin/sfdisk", "#!/bin/sh\ncat /tmp/sfdisk$3\n");
  // The fourth field is the sector count, and half of it is the size in KiB: 620478 sectors give
  // 310239 KiB.
  testbed::WriteFile("/tmp/sfdisk-N1", "/dev/sda1 2048 4982527 " + std::to_string(sectors1) +
                                           " fd Linux raid autodetect\n");
  testbed::WriteFile("/tmp/sfdisk-N3", "/dev/sda3 " + std::to_string(start3) +
                                           " 9999999 4000000 fd Linux raid autodetect\n");
}

std::string ExtraMessage() { return testbed::ReadFile("/tmp/update.message"); }

TEST(SysPartitionSize, TheFirstPartitionCountsUnlessTheTableLetsItGrow) {
  LaySystem(7321);
  struct Case {
    long sectors1, start3;
    int64_t unpacked;
    int fits;
  } cases[] = {
      {620478, 2000000, 300000, 0},  // 310239 KiB < 310240
      {620480, 2000000, 300000, 1},
      {530082, 1333332, 351191, 1},  // counts as 361431 KiB
      {530082, 1333332, 351192, 0},
      {273042, 1333332, 351191, 1},
      {530082, 1333331, 254801, 1},  // fixed: 265041 KiB
      {530082, 1333331, 254802, 0},
      {530084, 1333332, 254999, 0},  // not a resizable size: 265042 KiB
      {620480, 2000000, INT64_MAX, 0},
      {620480, 2000000, -20000, 0},
  };
  // The size needed is the unpacked size plus 10240 KiB, so 300000 needs 310240. With partition 3
  // at 1333332, tables of 530082 or 273042 sectors count as 361431 KiB: 351191 fits and 351192
  // does not. At 1333331 the partition keeps its own 265041 KiB. An overflowing or negative size
  // never fits.
  for (const Case &c : cases) {
    LayPartitions(c.sectors1, c.start3);
    EXPECT_EQ(UPDTCheckSysPartitionSize(c.unpacked), c.fits)
        << c.sectors1 << " " << c.start3 << " " << c.unpacked;
  }
  // The cursor starts here so that only the four lines below are compared; a table that cannot
  // grow logs partition 3's start before the shortfall.
  testbed::LogCursor log;
  LayPartitions(620478, 1333331);
  EXPECT_EQ(UPDTCheckSysPartitionSize(300000), 0);
  // Without the tool neither partition can be read: the size check logs sda1, the resizable check
  // logs sda3, and each answers 0.
  unlink("/sbin/sfdisk");
  EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
  EXPECT_EQ(UPDTIsSysPartitionResizable(530082), 0);
  EXPECT_EQ(log.TextsOf("updater_space", 4),
            (std::vector<std::string>{"System Partition is not resizeable. (1333331)",
                                      "System Partition is not sufficient. (310239 < 310240)",
                                      "RCPartitionConfigs(/dev/sda1) failed",
                                      "RCPartitionConfigs(/dev/sda3) failed"}));
}

class Analysis : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink("/tmp/update.message");
    LayPartitions(4000000, 2000000);  // 2000000 KiB system partition
    // gUpdtSettings is global and VolumeCheck turns this flag on, so each test resets it.
    gUpdtSettings.isNetworkInstall = 0;
  }
};

TEST_F(Analysis, VersionModelAndSystemPartitionDecide) {
  const std::string longId(128, 'u');
  struct Case {
    int sysBuild, pkgBuild;
    long long extract;
    std::string sysUnique, pkgUnique;
    int result;
  } cases[] = {
      {7321, 7400, 100000, kUnique, kUnique, 0},
      {7321, 7400, 100000, longId, longId, 0},
      {7321, 7400, 100000, kUnique, "zarn_arm", 12},
      {7321, 7321, 100000, kUnique, kUnique, 10},
      {7000, 7400, 100000, kUnique, kUnique, 20},
      {7321, 7400, 1989761, kUnique, kUnique, 16},
  };
  // Traced results: another model id gives 12, the same build 10, and the older system build 20.
  // 1989761 KiB unpacked needs 2000001 KiB, one more than the partition holds, giving 16. A
  // 128-character id still matches.
  for (const Case &c : cases) {
    LaySystem(c.sysBuild, c.sysUnique);
    LayPackage(c.pkgBuild, c.extract, 10, c.pkgUnique);
    UPDT_PATCH_INFO patch;
    // Filling the struct with 0x5A shows that build and extractsize are written on every path, the
    // failing ones included.
    memset(&patch, 0x5A, sizeof patch);
    EXPECT_EQ(CheckPackageSize(0, &patch), c.result) << c.sysBuild << " " << c.pkgUnique;
    EXPECT_EQ(patch.build, c.pkgBuild);
    EXPECT_EQ(patch.extractsize, c.extract);
  }
  // The case that ends with 16 leaves this message, and SetUp removes the file only before the
  // loop, so it is still here.
  EXPECT_NE(ExtraMessage().find("extramsg=\"System volume is insufficient to extract upgrade "
                                "patch, please backup all files and restore to factory "
                                "default.\"\n"),
            std::string::npos);
  // Without the package's VERSION file the analysis stops with 7.
  fs::remove(std::string(kPkg) + "/VERSION");
  UPDT_PATCH_INFO patch;
  EXPECT_EQ(CheckPackageSize(0, &patch), 7);
}

// Older systems need room for the packages on an internal volume. Such a
// system passes the version gate only from the installer, which then also
// looks at the disk's system: a blank disk ends that check with result 5.
class VolumeCheck : public Analysis {
 protected:
  void SetUp() override {
    Analysis::SetUp();
    LaySystem(7277);
    LayPackage(7400, 100000, 102400);
    gUpdtSettings.isNetworkInstall = 1;
  }
  void TearDown() override {
    // MNT_DETACH detaches a busy mount; an unmounted path only fails, ignored, so TearDown also
    // clears the previous case.
    for (const char *v : {"/volume1", "/volume2", "/volumeUSB1"}) umount2(v, MNT_DETACH);
  }
};

TEST_F(VolumeCheck, AnInternalVolumeNeedsTwiceThePackages) {
  struct Case {
    std::vector<std::pair<std::string, size_t>> volumes;  // mount point, KiB
    int result;
  } cases[] = {
      {{{"/volume1", 204800}}, 16},
      {{{"/volume1", 204800}, {"/volume2", 204804}}, 5},
      {{{"/volumeUSB1", 100}}, 5},  // external only
      {{}, 5},
      {{{"/volumeUSB1", 100}, {"/volume1", 100}}, 16},
  };
  for (const Case &c : cases) {
    TearDown();
    // Sizes are in KiB: a 204800 KiB volume1, exactly twice the 102400 KiB of packages, still
    // fails with 16, while a second internal volume of 204804 KiB passes. External-only or no
    // volumes skip the check, but a small /volume1 fails even when a USB volume is mounted first.
    for (const auto &[point, kib] : c.volumes) testbed::MountTmpfs(point, kib * 1024);
    testbed::LogCursor log;
    UPDT_PATCH_INFO patch;
    EXPECT_EQ(CheckPackageSize(1, &patch), c.result) << c.volumes.size();
    auto lines = log.TextsOf("updater_space");
    if (c.result == 16) {
      EXPECT_EQ(lines.back(), "CheckPackageSize, err=-1");
      EXPECT_NE(ExtraMessage().find("extramsg=\"Insufficient capacity for update. Please make "
                                    "sure the volume has at least 201.00 MB available.\""),
                std::string::npos);
    } else {
      // Every other result here is 5, reached once the volume check passes and no root partition
      // can be mounted.
      EXPECT_EQ(lines.back(), "fail to mount root partition at /tmpRoot");
    }
  }
  // From build 7278 on no volume is looked at.
  TearDown();
  // 4096 bytes would fail the volume check, so a 5 shows that build 7278 skips it.
  testbed::MountTmpfs("/volume1", 4096);
  LaySystem(7278);
  UPDT_PATCH_INFO patch;
  EXPECT_EQ(CheckPackageSize(1, &patch), 5);
}

TEST_F(VolumeCheck, TheInstallerComparesWithTheSystemOnTheDisk) {
  // 300 MiB clears the volume check, so the results below come only from the disk comparison.
  testbed::MountTmpfs("/volume1", 300 << 20);
  updater_test::LoopDisk disk("/tmp/sda1.img", 16384, "/dev/sda1");
  ASSERT_TRUE(disk.Ready());
  UPDT_PATCH_INFO patch;
  // The empty loop device has no VERSION to compare, which gives 0.
  EXPECT_EQ(CheckPackageSize(1, &patch), 0) << "no system on the disk";
  ASSERT_TRUE(disk.Put("etc.defaults/zarninfo.conf", "unique=\"x\"\n"));
  ASSERT_TRUE(disk.Put("etc.defaults/VERSION", Version(7401)));
  // The disk holds build 7401, newer than the package's 7400, so the installer refuses with 10.
  EXPECT_EQ(CheckPackageSize(1, &patch), 10);
  ASSERT_TRUE(disk.Put("etc.defaults/VERSION", Version(7400)));
  EXPECT_EQ(CheckPackageSize(1, &patch), 0) << "the same build may be installed again";
  // No check leaves the disk mounted at /tmpRoot.
  EXPECT_FALSE(bootfix::Output("grep ' /tmpRoot ' /proc/mounts").size());
}

}  // namespace
