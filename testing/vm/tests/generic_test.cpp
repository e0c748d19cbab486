// The hardware paths on Debian's generic kernel: disks that outlive a power
// cut, a real MTD device, the boot partition as vfat.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "generic_lane.h"

namespace lane {
namespace {

TEST_F(Generic, WhatWasWrittenOutlivesAPowerCutAndTheCacheDoesNot) {
  std::string disk = Image("cut.img", 1 << 20);
  guest_.AddDisk(disk);
  BootAndWait();
  // The first sector is synced, the second is only in the guest's cache: the
  // disk stays open, as the last close of a block device writes it back.
  Run("exec 5</dev/vda");
  Run("printf synced | dd of=/dev/vda bs=512 conv=fsync 2>/dev/null");
  Run("printf cached | dd of=/dev/vda bs=512 seek=1 2>/dev/null");
  guest_.Kill();
  EXPECT_EQ(ReadBytes(disk, 0, 6), "synced");
  EXPECT_EQ(ReadBytes(disk, 512, 6), std::string(6, '\0'));

  BootAndWait();
  guest_.Type("echo guest: read $(head -c 6 /dev/vda)");
  EXPECT_EQ(guest_.WaitLine("guest: read ", kStep), "synced") << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

TEST_F(Generic, MtdGeometryComesFromTheDriver) {
  guest_.CarryModule("mtdram");
  BootAndWait();
  Run("load_module mtdram total_size=1024 erase_size=64");
  guest_.Type("hw-probe mtdinfo /dev/mtd0");
  // MTD_RAM, 1 MiB in 64 KiB erase blocks, written byte by byte.
  EXPECT_EQ(guest_.WaitLine("probe: mtdinfo ", kStep),
            "0 type=1 size=1048576 erasesize=65536 writesize=1")
      << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

TEST_F(Generic, TheBootLockMountsAVfatBootPartition) {
  std::string disk = Image("boot.img", 16 << 20);
  ASSERT_TRUE(Output({"/sbin/mkfs.vfat", disk}));
  std::string kernel = std::string(testing::TempDir()) + "/zImage";
  std::ofstream(kernel) << "kernel 1\n";
  ASSERT_TRUE(Output({"/usr/bin/mcopy", "-i", disk, kernel, "::/zImage"}));
  guest_.AddDisk(disk);
  for (const char* m : {"vfat", "nls_cp437", "nls_ascii"}) guest_.AddModule(m);
  BootAndWait();
  Run("mknod /dev/zarnboot2 b $(tr : ' ' < /sys/block/vda/dev)");
  // This kernel has no install flag; a tmpfs over its folder holds one.
  Run("mount -t tmpfs tmpfs /proc/sys/kernel && printf 0 > /proc/sys/kernel/zarn_install_flag");
  guest_.Type(
      "hw-probe bootlock 'echo probe: $(grep -c \" /tmp/bootmnt vfat rw\" /proc/mounts)"
      " $(cat /proc/sys/kernel/zarn_install_flag) $(cat /tmp/bootmnt/zImage);"
      " echo rd 2 > /tmp/bootmnt/rd.gz'");
  EXPECT_EQ(guest_.WaitLine("probe: ", kStep), "bootlock 0") << guest_.Console();
  EXPECT_EQ(guest_.WaitLine("probe: ", kStep), "1 1 kernel 1") << guest_.Console();
  EXPECT_EQ(guest_.WaitLine("probe: ", kStep), "bootunlock 0 command 0") << guest_.Console();
  guest_.Type("echo guest: after $(grep -c /tmp/bootmnt /proc/mounts)"
              " $(cat /proc/sys/kernel/zarn_install_flag)");
  EXPECT_EQ(guest_.WaitLine("guest: after ", kStep), "0 0") << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
  EXPECT_EQ(Output({"/usr/bin/mtype", "-i", disk, "::/rd.gz"}), "rd 2\n");
}

}  // namespace
}  // namespace lane
