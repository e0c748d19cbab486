// The updater program itself on a flash platform: the package folder on an
// ext4 volume, the boot images going into the eight-partition flash device,
// the system partition and the second boot partition on disks of their own,
// all of them host images that outlive a power cut of the guest. The program
// is started the way the caller starts it, by its name, so that it finds its
// package in "/volume1/upd@te"; the package brings no image for the flash's
// "updater" partition, whose data must stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "flash_lane.h"
#include "testbed/files.h"
#include "testbed/update_package.h"

namespace lane {
namespace {

namespace fs = std::filesystem;

constexpr Ms kUpdate(300000);

const char kSystemVersion[] =
    "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\nproductversion=\"7.1\"\n"
    "buildnumber=\"42000\"\n";
const char kPackageVersion[] =
    "unique=\"zarn_x86_test\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
    "productversion=\"7.2\"\nbuildnumber=\"42100\"\nextractsize=\"100\"\n"
    "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\nzarnhdpackimgextractsize=\"0\"\n";

// The guest's side: the volume, the boot and system partitions at their
// device names, the boot lock's kernel flag, the flash driver's partition
// list and a system log in a file.
constexpr const char* kGuestScript = R"sh(
settle() {
  mkdir -p /volume1 /initrd &&
  mount -t ext4 /dev/vdb /volume1 &&
  ln -sf /dev/vdc /dev/zarnboot2 && ln -sf /dev/vdd /dev/md0 &&
  mount -t tmpfs tmpfs /proc/sys/kernel && printf 0 > /proc/sys/kernel/zarn_install_flag &&
  mount --bind /etc/mtd-list /proc/mtd &&
  syslogd -O /var/log/messages
}
update() {
  cd / && updater > /tmp/updater.out 2>&1
  echo "guest: updater $?"
}
)sh";

// Row i of the boot-image table: the partition's image in the package, or
// none ("updater": the program is not one of the package's files here).
const char* const kImages[8] = {"zImage",   "rd.gz",   "vender",  "grub_cksum.zarn",
                                "hda1.tgz", nullptr,   "VERSION", "checksum.zarn"};

class FlashUpdate : public FlashDevice {
 protected:
  FlashUpdate() : dir_(testing::TempDir() + "/flash-update") {
    bootfix::InstallChecksumTool();
    guest_.AddFile(UPDATER_PATH, "/usr/bin/updater");
    // The platform's checksum tool, as the updater and the core library call it.
    guest_.AddFile(bootfix::kTool, bootfix::kTool);
    guest_.AddFile(bootfix::kRealTool, bootfix::kRealTool);
    guest_.AddText("/etc.defaults/VERSION", kSystemVersion);
    guest_.AddText("/etc.defaults/zarninfo.conf",
                   "unique=\"zarn_x86_test\"\nsupportraid=\"yes\"\n");
    guest_.AddText("/etc/guest.sh", kGuestScript);
    for (const char* m : {"ext4", "crc32c_generic"}) guest_.AddModule(m);
    ListPartitions();
  }

  // The flash, the volume with the package, the second boot partition and
  // the system partition; the guest booted and settled.
  void StartUpdate() {
    fs::remove_all(dir_);
    LayPackage();
    const std::string volume = dir_ + "/volume.img", boot = dir_ + "/boot2.img",
                      system = dir_ + "/md0.img";
    ASSERT_TRUE(Output({"/sbin/mkfs.ext4", "-q", "-F", "-d", dir_ + "/volume", volume, "64M"}));
    ASSERT_TRUE(Output({"/usr/bin/truncate", "-s", "8M", boot}));
    ASSERT_TRUE(Output({"/sbin/mkfs.ext2", "-q", "-F", boot}));
    ASSERT_TRUE(Output({"/usr/bin/truncate", "-s", "32M", system}));
    ASSERT_TRUE(Output({"/sbin/mkfs.ext4", "-q", "-F", system}));
    AttachFlash();
    oldFlash_ = ReadBytes(backing_, 0, kTableAt);
    for (const std::string& disk : {volume, boot, system}) guest_.AddDisk(disk);
    BootSettled();
  }
  void BootSettled() {
    BootAndWait();
    StartDevices();
    Run("settle");
  }

  // The package as the builder writes it; rd.gz no longer fits its
  // partition of four blocks, so the flash is re-partitioned.
  void LayPackage() {
    const std::string root = dir_ + "/sysroot";
    fs::create_directories(root + "/etc");
    testbed::WriteFile(root + "/etc/release", "7.2\n");
    ASSERT_TRUE(Output({"/bin/tar", "-cJf", dir_ + "/hda1.tgz", "-C", root, "."}));
    testbed::WriteUpdatePackage({Package(),
                                 kPackageVersion,
                                 {{"zImage", 5000},
                                  {"rd.gz", 100000},
                                  {"vender", 3000},
                                  {"grub_cksum.zarn", 3000},
                                  {"hda1.tgz", 0, true, dir_ + "/hda1.tgz"}}});
  }
  std::string Package() const { return dir_ + "/volume/upd@te"; }

  // The updater's exit status and its last progress record ("R:0").
  std::pair<std::string, std::string> Update(const std::string& how = "update") {
    guest_.Type(how);
    std::optional<std::string> status = guest_.WaitLine("guest: updater ", kUpdate);
    guest_.Type("echo guest: progress $(cut -d: -f1-2 /tmp/update.progress)");
    std::optional<std::string> progress = guest_.WaitLine("guest: progress ", kStep);
    return {status.value_or("(none)"), progress.value_or("(none)")};
  }
  // Neither the flash's backup nor its state is left in the package.
  void ExpectNoBackup() {
    Run("[ ! -e /volume1/upd@te/b@ckup ]");
  }
  // The System Migration copy the run kept on the system partition verifies.
  void ExpectRecoveryCopy() {
    Run("mkdir -p /mnt/system && mount -t ext4 /dev/md0 /mnt/system && updater -a /mnt/system"
        " && umount /mnt/system");
  }
  void Down() {
    Run("cat /var/log/messages");
    Run("umount /volume1");
    EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
  }

  // Once the guest is down: rd.gz took three blocks from hda1.tgz's
  // partition, the partition with the most to spare; every partition holds
  // the package's image byte for byte, "updater" its old data.
  void ExpectNewFlash() {
    const uint32_t blocks[8] = {16, 7, 8, 200, 297, 100, 50, 20};
    std::vector<std::string> data;
    uint32_t lengths[8];
    for (int i = 0; i < 8; ++i) {
      data.push_back(kImages[i] != nullptr ? testbed::ReadFile(Package() + "/" + kImages[i])
                                           : Layout()[i].data);
      lengths[i] = static_cast<uint32_t>(data.back().size());
    }
    ExpectTable(blocks, lengths);
    size_t start = 0;
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(ReadBytes(backing_, start, data[i].size()) == data[i]) << "partition " << i;
      start += size_t{blocks[i]} * kUnit;
    }
  }

  std::string dir_;
  std::string oldFlash_;
};

TEST_F(FlashUpdate, AnUpdateWritesEveryPartitionAndDropsTheBackup) {
  StartUpdate();
  EXPECT_EQ(Update(), std::make_pair(std::string("0"), std::string("R:0"))) << guest_.Console();
  ExpectNoBackup();
  ExpectRecoveryCopy();
  Down();
  ExpectNewFlash();
}

// The write of rd.gz fails half-way, after the re-partition: the old layout
// comes back, every partition with its old bytes and data length.
TEST_F(FlashUpdate, AWriteThatFailsHalfWayPutsTheOldFlashBack) {
  StartUpdate();
  Run("echo '{\"fail_write\": {\"partition\": 1, \"after\": 16384, \"times\": 1}}'"
      " > /run/zarnplatform/flash.json");
  EXPECT_EQ(Update(), std::make_pair(std::string("16"), std::string("P:-16"))) << guest_.Console();
  ExpectNoBackup();
  Down();
  ExpectOldFlash(oldFlash_);
}

// The power goes once the flash is re-partitioned and its first partition
// written (the program held there); the next boot's run puts the old flash
// back from the kept backup and then updates it to the end.
TEST_F(FlashUpdate, ARunCutAfterTheRepartitionIsFinishedByTheNext) {
  StartUpdate();
  // The program runs at the lowest priority, so that the watcher that
  // stops it gets the processor as soon as the line is logged.
  guest_.Type("sh -c 'renice -n 19 -p $$ >/dev/null; . /etc/guest.sh; update' &");
  guest_.Type("until grep -q 'UPDTMSysDoPatch: Finish updating \\[zImage\\]' /var/log/messages;"
              " do usleep 20000; done; kill -STOP $(pidof updater dd); echo guest: stopped");
  ASSERT_TRUE(guest_.WaitLine("guest: stopped", kUpdate)) << guest_.Console();
  guest_.Kill();
  std::vector<std::pair<uint32_t, uint32_t>> cut = Table();
  ASSERT_EQ(cut.size(), 8u);
  EXPECT_EQ(cut[1].first, 7 * kUnit) << "the flash was re-partitioned before the cut";

  BootSettled();
  Run("[ -e /volume1/upd@te/b@ckup/state ]");
  EXPECT_EQ(Update(), std::make_pair(std::string("0"), std::string("R:0"))) << guest_.Console();
  Run("grep -q 'found the backup of an unfinished flash update, restoring the flash'"
      " /var/log/messages");
  ExpectNoBackup();
  ExpectRecoveryCopy();
  Down();
  ExpectNewFlash();
}

}  // namespace
}  // namespace lane
