// Shared set-up of the updater's boot-partition tests: real ext2 partitions
// on loop devices linked at "/dev/zarnboot1" and "/dev/zarnboot2", a fresh
// boot-lock semaphore, the checksum tool stand-in, and checksum-list entry
// lines as the package build writes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testbed/files.h"
#include "testbed/loop_device.h"
#include "testbed/syslog_capture.h"
#include "testbed/update_package.h"
#include "ylibc_checksum.h"

namespace bootfix {

constexpr const char *kBootMnt = "/tmp/bootmnt";
constexpr const char *kInstallFlag = "/proc/sys/kernel/zarn_install_flag";
constexpr const char *kTool = "/usr/bin/cksum";
constexpr const char *kRealTool = "/usr/bin/cksum.debian";

inline std::string Output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool Mounted(const std::string &dir) {
  return testbed::IsMountPoint(dir);
}

inline int SemValue() {
  int id = semget(0x9335808, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// How many lines since the cursor contain text, waiting until at least
// atLeast have come.
inline size_t Logged(const testbed::LogCursor &log, const std::string &text, size_t atLeast = 1) {
  return log
      .Matching([&](const testbed::LogRecord &r) { return r.text.find(text) != std::string::npos; },
                atLeast)
      .size();
}

// The modules of the "module:line " (or "module:line(function) ") lines
// since the cursor, each once.
inline std::set<std::string> ModulesLogged(const testbed::LogCursor &log) {
  static const std::regex prefix(R"(^(\w+):\d+[ (])");
  std::set<std::string> out;
  std::smatch m;
  for (const testbed::LogRecord &r : log.Since()) {
    if (std::regex_search(r.text, m, prefix)) out.insert(m[1]);
  }
  return out;
}

// Debian's cksum prints checksum, size and name, as the platform's tool does
// with "-o 3"; a plain call (one argument) is passed through too.
inline void InstallChecksumTool() {
  if (!std::filesystem::exists(kRealTool)) std::filesystem::copy_file(kTool, kRealTool);
  testbed::WriteFile(kTool, "#!/bin/sh\n[ \"$1\" = -o ] && shift 2\nexec " +
                                std::string(kRealTool) + " \"$@\"\n");
  chmod(kTool, 0755);
}

// The entry line of dir/name: the tool's line on the relative name, then
// size plus sample offset and the sample's sum.
inline std::string EntryLine(const std::string &dir, const std::string &name) {
  return testbed::ChecksumEntryLine(dir, name);
}

// A package VERSION that both version readers accept; the running system
// carries the same keys.
constexpr const char *kVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"6.2\"\n"
    "buildnumber=\"7321\"\nunique=\"zarn_x86_orva\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
    "indexdbextractsize=\"1\"\nzarnhdpackimgextractsize=\"1\"\n";

// The running system's version files, an empty volume and an empty package
// folder.
inline void LaySystem(const std::string &pkg) {
  std::filesystem::create_directories("/etc.defaults");
  testbed::WriteFile("/etc.defaults/zarninfo.conf", "unique=\"zarn_x86_orva\"\n");
  testbed::WriteFile("/etc.defaults/VERSION", kVersion);
  std::filesystem::remove_all("/volume1");
  std::filesystem::create_directories("/volume1");
  std::filesystem::remove_all(pkg);
  std::filesystem::create_directories(pkg);
}

// Mounts partition n (1 or 2) at "/tmp/bootmnt" outside the code under test.
class BootPartitions : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallChecksumTool();
    for (int i = 0; i < 2; ++i) {
      std::string image = "/tmp/boot" + std::to_string(i + 1) + ".img";
      ASSERT_EQ(system(("truncate -s 8M " + image + " && mkfs.ext2 -q -F " + image).c_str()), 0);
      loops_[i] = testbed::AttachLoop(image);
      ASSERT_FALSE(loops_[i].empty());
      std::string link = "/dev/zarnboot" + std::to_string(i + 1);
      unlink(link.c_str());
      ASSERT_EQ(symlink(loops_[i].c_str(), link.c_str()), 0);
    }
    int id = semget(0x9335808, 1, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    std::filesystem::create_directories(kBootMnt);
    HoldableLock();
  }
  // The kernel's install flag, so that the boot lock is really taken and
  // held: without it every lock gives the semaphore straight back, and a
  // lock that is never released could not be seen. Only this sandbox's view
  // of "/proc/sys/kernel" is covered.
  static void HoldableLock() {
    if (std::filesystem::exists(kInstallFlag)) return;
    ASSERT_EQ(mount("tmpfs", "/proc/sys/kernel", "tmpfs", 0, "size=64k"), 0);
    testbed::WriteFile(kInstallFlag, "0");
  }
  void TearDown() override {
    while (Mounted(kBootMnt)) umount2(kBootMnt, MNT_DETACH);
    for (const std::string &loop : loops_) {
      if (!loop.empty()) system(("losetup -d " + loop).c_str());
    }
  }
  void Mount(int n) {
    ASSERT_EQ(mount(loops_[n - 1].c_str(), kBootMnt, "ext2", 0, nullptr), 0);
  }
  static void Unmount() { umount2(kBootMnt, 0); }
  std::string loops_[2];
};

}  // namespace bootfix
