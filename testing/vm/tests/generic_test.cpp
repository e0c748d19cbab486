// The hardware paths on Debian's generic kernel: disks that outlive a power
// cut, a real MTD device, the boot partition as vfat.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vm/guest.h"

namespace {

using vm::Ms;

constexpr Ms kBoot(60000);
constexpr Ms kStep(20000);

// Runs a host program to its end; its standard output, or nullopt when it
// failed.
std::optional<std::string> Output(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

std::string ReadBytes(const std::string& path, size_t offset, size_t len) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(len, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(len));
  return bytes;
}

// A host file of size bytes, all zero, in the test's own folder.
std::string Image(const std::string& name, off_t size) {
  std::string path = std::string(testing::TempDir()) + "/" + name;
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary);
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

class Generic : public ::testing::Test {
 protected:
  Generic() : guest_(vm::Kernel::Generic) { guest_.AddFile(HW_PROBE_PATH, "/usr/bin/hw-probe"); }
  void BootAndWait() {
    ASSERT_TRUE(guest_.Boot()) << guest_.Error();
    ASSERT_TRUE(guest_.WaitLine("guest: ready", kBoot)) << guest_.Console();
  }
  // Types a command and waits for its "guest: done" mark.
  void Run(const std::string& command) {
    guest_.Type(command + "; echo guest: done $?");
    ASSERT_EQ(guest_.WaitLine("guest: done ", kStep), "0") << command << "\n" << guest_.Console();
  }
  vm::Guest guest_;
};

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
