// The flash phase end to end on real ext2 boot partitions: what it leaves on
// the partitions and the volume, the way out it asks of the flow, its exit
// code, and its log lines. Each run is a child, as the phase changes the
// working directory and the run state.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater_flash.h"
#include "updater_settings.h"

namespace {

namespace fs = std::filesystem;
const std::string kPkg = "/tmp/pkg";

struct Outcome {
  int way = -1;
  int code = -1;
  char stage = '?';
  int untouched = -1;
  bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << "way " << o.way << " code " << o.code << " stage " << o.stage << " untouched "
             << o.untouched;
}

// A "/proc" of this process's own mount namespace whose "mtd" is the given
// list, while every other entry still leads to the real one: the boot lock
// mounts through "/proc/self/fd" and reads its flag under "/proc/sys".
bool ProcWithMtdList(const std::string &list) {
  const std::string real = "/run/proc.real";
  mkdir(real.c_str(), 0700);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/proc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) {
    return false;
  }
  for (const auto &entry : fs::directory_iterator(real)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) continue;
    if (symlink((real + "/" + name).c_str(), ("/proc/" + name).c_str()) != 0) return false;
  }
  testbed::WriteFile("/proc/mtd", list);
  return true;
}

class Flash : public bootfix::BootPartitions {
 protected:
  void SetUp() override {
    bootfix::BootPartitions::SetUp();
    bootfix::LaySystem(kPkg);
    std::string list;
    for (const char *f : {"zImage", "rd.gz", "grub_cksum.zarn", "grub.conf"}) {
      testbed::WriteFile(kPkg + "/" + f, std::string("new ") + f + "\n");
      list += bootfix::EntryLine(kPkg, f);
    }
    testbed::WriteFile(kPkg + "/VERSION", bootfix::kVersion);
    testbed::WriteFile(kPkg + "/checksum.zarn", list);
    for (int n : {1, 2}) {
      Mount(n);
      fs::create_directories("/tmp/bootmnt/boot/grub");
      for (const char *f : {"zImage", "rd.gz", "grub_cksum.zarn", "i211Tools.tgz"}) {
        testbed::WriteFile(std::string("/tmp/bootmnt/") + f, std::string("old ") + f);
      }
      Unmount();
    }
    unlink("/tmp/update.progress");
  }
  // Runs the phase in a child started in the package directory, after
  // prepare (when given) has set the child up.
  Outcome Run(int group, int small, const std::function<bool()> &prepare = {}) {
    fs::remove("/tmp/outcome");
    int rc = testbed::RunInChild([&] {
      if (prepare && !prepare()) return 3;
      if (chdir(kPkg.c_str()) != 0) return 1;
      snprintf(gUpdtSettings.szUpdaterPath, sizeof gUpdtSettings.szUpdaterPath, "%s/updater",
               kPkg.c_str());
      gUpdtSettings.isGroup = group;
      gUpdtSettings.isSmallUpdate = small;
      int way = UPDTFlashUpdate();
      if (bootfix::Mounted(bootfix::kBootMnt) || bootfix::SemValue() != 1 ||
          testbed::ReadFile(bootfix::kInstallFlag) != "0") {
        return 2;
      }
      testbed::WriteFile("/tmp/outcome", std::to_string(way) + " " +
                                             std::to_string(gUpdtState.exitCode) + " " +
                                             gUpdtState.stage + " " +
                                             std::to_string(gUpdtState.isBootUntouched));
      return 0;
    });
    EXPECT_EQ(rc, 0) << "the partition must be released, after the child was set up";
    Outcome o;
    sscanf(testbed::ReadFile("/tmp/outcome").c_str(), "%d %d %c %d", &o.way, &o.code, &o.stage,
           &o.untouched);
    return o;
  }
  std::string OnPartition(int n, const std::string &file) {
    Mount(n);
    std::string path = "/tmp/bootmnt/" + file;
    std::string text = fs::exists(path) ? testbed::ReadFile(path) : "<none>";
    Unmount();
    return text;
  }
  // Spoils the list line of zImage, so every verification fails.
  static void SpoilList() {
    std::string list = testbed::ReadFile(kPkg + "/checksum.zarn");
    list[0] = list[0] == '1' ? '2' : '1';
    testbed::WriteFile(kPkg + "/checksum.zarn", list);
  }
};

TEST_F(Flash, WritesTheSecondPartitionWithBackup) {
  testbed::WriteScript(kPkg + "/uboot_do_upd.sh", "touch /tmp/uboot.ran\nexit 1\n");
  testbed::LogCursor log;
  Outcome o = Run(0, 0);
  EXPECT_EQ(o.way, UPDT_FLOW_GO_ON);
  EXPECT_EQ(o.untouched, 0);
  EXPECT_TRUE(fs::exists("/tmp/uboot.ran")) << "its exit code does not stop the phase";
  EXPECT_EQ(testbed::ReadFile("/tmp/update.progress"), "P:100:      ");
  EXPECT_EQ(OnPartition(2, "zImage"), "new zImage\n");
  EXPECT_EQ(OnPartition(2, "i211Tools.tgz"), "<none>");
  EXPECT_EQ(OnPartition(1, "zImage"), "old zImage") << "only a group update refreshes it";
  EXPECT_EQ(testbed::ReadFile("/volume1/zarnb@ckup/zImage"), "old zImage");
  ASSERT_EQ(bootfix::Logged(log, "==== Finish flash update ===="), 1u);
  auto lines = log.TextsOf("updater_flash");
  EXPECT_EQ(lines.front(), "==== Start flash update ====");
  EXPECT_EQ(lines.back(), "==== Finish flash update ====");
}

TEST_F(Flash, SmallUpdateSkipsTheVerification) {
  SpoilList();  // would fail any verification
  testbed::LogCursor log;
  Outcome o = Run(0, 1);
  EXPECT_EQ(o.way, UPDT_FLOW_GO_ON);
  EXPECT_EQ(OnPartition(2, "zImage"), "new zImage\n");
  EXPECT_EQ(bootfix::Logged(log, "): Skip bootloader update, no uboot_do_upd.sh exists"), 1u);
  EXPECT_EQ(bootfix::Logged(log, "==== Finish flash update ===="), 1u);
  EXPECT_EQ(bootfix::Logged(log, "failed to verify images", 0), 0u);
}

TEST_F(Flash, GroupUpdateRefreshesTheFirstPartitionWhenAsked) {
  testbed::WriteFile(kPkg + "/.update_zarnboot1", "");
  Outcome o = Run(1, 0);
  EXPECT_EQ(o.way, UPDT_FLOW_GO_ON);
  EXPECT_FALSE(fs::exists("/volume1/zarnb@ckup/grub_cksum.zarn"))
      << "the second partition's backup gives way once its new set is verified";
  EXPECT_EQ(testbed::ReadFile("/volume1/zarnb@ckup/zImage"), "old zImage")
      << "to the first one's";
  EXPECT_FALSE(fs::exists("/volume1/zarnb@ckup.state")) << "the new set is whole";
  EXPECT_EQ(OnPartition(1, "zImage"), "new zImage\n");
  EXPECT_EQ(OnPartition(1, "rd.gz"), "new rd.gz\n");
  EXPECT_EQ(OnPartition(1, "boot/grub/grub.conf"), "new grub.conf\n");
}

TEST_F(Flash, GroupUpdateStopsAtTheFirstFailedVerification) {
  SpoilList();
  testbed::LogCursor log;
  EXPECT_EQ(Run(1, 0), (Outcome{UPDT_FLOW_STRAIGHT_OUT, 21, 'P', 1}));
  EXPECT_EQ(OnPartition(2, "zImage"), "new zImage\n") << "no restore";
  EXPECT_EQ(bootfix::Logged(log, "failed to verify images, retry "), 1u);
}

TEST_F(Flash, FiveFailedVerificationsAskForTheRollback) {
  SpoilList();
  testbed::LogCursor log;
  EXPECT_EQ(Run(0, 0), (Outcome{UPDT_FLOW_ROLLBACK, 21, 'P', 0}));
  ASSERT_EQ(bootfix::Logged(log, "failed to verify images, retry ", 5), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bootfix::Logged(log, "failed to verify images, retry " + std::to_string(i)), 1u);
  }
}

TEST_F(Flash, EarlyFailures) {
  // A required image missing: nothing written, the partition released.
  fs::remove(kPkg + "/rd.gz");
  EXPECT_EQ(Run(0, 0), (Outcome{UPDT_FLOW_STRAIGHT_OUT, 19, 'P', 1}));
  EXPECT_EQ(OnPartition(2, "zImage"), "old zImage");
  // An install that fails after the backup: the backup is put back.
  testbed::WriteFile(kPkg + "/rd.gz", "new rd.gz\n");
  std::string list = testbed::ReadFile(kPkg + "/checksum.zarn");
  testbed::WriteFile(kPkg + "/checksum.zarn", list.substr(0, list.find('\n') + 1));
  EXPECT_EQ(Run(0, 0), (Outcome{UPDT_FLOW_STRAIGHT_OUT, 16, 'P', 1}));
  EXPECT_EQ(OnPartition(2, "zImage"), "old zImage");
  // The second partition without a file system.
  ASSERT_EQ(system("dd if=/dev/zero of=/tmp/boot2.img bs=64k count=128 conv=notrunc status=none"),
            0);
  EXPECT_EQ(Run(0, 0), (Outcome{UPDT_FLOW_STRAIGHT_OUT, 21, 'A', 1}));
}

// A first boot partition that cannot be refreshed gets its old files back:
// the package lacks "grub.conf", so every attempt stops after the kernel.
TEST_F(Flash, AFailedRefreshOfTheFirstPartitionPutsItsOldFilesBack) {
  testbed::WriteFile(kPkg + "/.update_zarnboot1", "");
  fs::remove(kPkg + "/grub.conf");
  testbed::LogCursor log;
  EXPECT_EQ(Run(1, 0), (Outcome{UPDT_FLOW_ROLLBACK, 21, 'P', 0}));
  EXPECT_EQ(bootfix::Logged(log, "failed to specially update factory partition, retry ", 5), 5u);
  EXPECT_EQ(OnPartition(1, "zImage"), "old zImage");
  EXPECT_EQ(OnPartition(1, "rd.gz"), "old rd.gz");
  EXPECT_EQ(OnPartition(1, "boot/grub/grub.conf"), "<none>");
  EXPECT_FALSE(fs::exists("/volume1/zarnb@ckup.state"));
}

// The kernel's list of flash partitions tells where the images go: into the
// eight-partition flash device, whose first partition is the first row's
// (here a device without the driver's requests: the patch information
// fails, nothing else is written), or, on a RedBoot flash, which describes
// its partitions in its FIS directory, onto the boot partition as anywhere
// else, even when one of its partitions is named like a boot image.
TEST_F(Flash, TheFlashKindDecidesWhereTheImagesGo) {
  struct Case {
    const char *what;
    std::string list;
    Outcome outcome;
    std::string zImage;  // on the second boot partition afterwards
    size_t flashLines;   // of the eight-partition flash's sequence, which fails here
  } cases[] = {
      {"eight-partition flash", "mtd0: 00008000 00004000 \"zImage\"\n",
       {UPDT_FLOW_STRAIGHT_OUT, 19, 'P', 1}, "old zImage", 1},
      {"RedBoot flash with a zImage partition",
       "mtd0: 00040000 00020000 \"RedBoot\"\n"
       "mtd1: 00400000 00020000 \"zImage\"\n"
       "mtd2: 00001000 00020000 \"RedBoot Config\"\n"
       "mtd3: 00020000 00020000 \"FIS Directory\"\n",
       {UPDT_FLOW_GO_ON, 0, 'A', 0}, "new zImage\n", 0},
      {"RedBoot flash whose first partition is zImage",
       "mtd0: 00400000 00020000 \"zImage\"\n"
       "mtd1: 00020000 00020000 \"FIS directory\"\n",
       {UPDT_FLOW_GO_ON, 0, 'A', 0}, "new zImage\n", 0},
  };
  testbed::WriteFile("/dev/mtd0", "");  // a device without the driver's requests
  for (const Case &c : cases) {
    // Each run starts without the last one's backup of the boot partition.
    for (const auto &e : fs::directory_iterator("/volume1")) fs::remove_all(e.path());
    Mount(2);
    testbed::WriteFile("/tmp/bootmnt/zImage", "old zImage");
    Unmount();
    testbed::LogCursor log;
    EXPECT_EQ(Run(0, 0, [&] { return ProcWithMtdList(c.list); }), c.outcome) << c.what;
    EXPECT_EQ(OnPartition(2, "zImage"), c.zImage) << c.what;
    EXPECT_EQ(bootfix::Logged(log, "fail to initialize patch info", c.flashLines), c.flashLines)
        << c.what;
  }
  unlink("/dev/mtd0");
}

}  // namespace
