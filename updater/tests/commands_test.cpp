// Commands, mounts and boot-partition files: exit codes as the shell reports
// them, real mounts on loop devices and the boot lock's semaphore.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater.h"
#include "updater_settings.h"
#include "updater_stage.h"

namespace {

namespace fs = std::filesystem;
using bootfix::kBootMnt;
using bootfix::Mounted;

// The text after "updater:line ", with the inner line number blanked.
std::vector<std::string> Lines(const testbed::LogCursor &log, size_t atLeast) {
  return log.TextsOf("updater", atLeast);
}

TEST(Execute, JudgesTheExitCodeByte) {
  struct Case {
    const char *cmd;
    int rc;
    const char *retText;  // nullptr: no log line
  } cases[] = {
      {"exit 0", 0, nullptr},
      {"exit 1", -1, "ret = 1"},
      {"kill -9 $$", 0, nullptr},  // a signal leaves the exit byte 0
      {"exit 255", -1, "ret = 255"},
  };
  for (const Case &c : cases) {
    testbed::LogCursor log;
    EXPECT_EQ(UPDTExecute(c.cmd), c.rc) << c.cmd;
    auto lines = Lines(log, c.retText ? 1 : 0);
    if (c.retText == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.cmd;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.cmd;
      EXPECT_EQ(lines[0].substr(0, 12), "UPDTExecute(");
      EXPECT_NE(lines[0].find(std::string("): failed to execute cmd=[") + c.cmd + "], " +
                              c.retText),
                std::string::npos)
          << lines[0];
    }
  }
  EXPECT_EQ(UPDTExecute(nullptr), -1);
}

class RootMount : public bootfix::BootPartitions {
 protected:
  void TearDown() override {
    while (Mounted("/tmpRoot")) umount2("/tmpRoot", MNT_DETACH);
    bootfix::BootPartitions::TearDown();
  }
};

TEST_F(RootMount, MountsOnceAndOverAnotherDevice) {
  testbed::LogCursor log;
  ASSERT_EQ(UPDTMountRootPartition(loops_[0].c_str()), 0);
  testbed::WriteFile("/tmpRoot/marker", "1");
  // The same device again: no second mount.
  EXPECT_EQ(UPDTMountRootPartition(loops_[0].c_str()), 0);
  auto lines = Lines(log, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "already mounted. dev=" + loops_[0] + ", path=/tmpRoot");
  // Another device is mounted over it.
  EXPECT_EQ(UPDTMountRootPartition(loops_[1].c_str()), 0);
  EXPECT_FALSE(fs::exists("/tmpRoot/marker"));
  log.Reset();
  EXPECT_NE(UPDTMountRootPartition("/dev/nonexistent"), 0);
  EXPECT_EQ(Lines(log, 1),
            std::vector<std::string>{
                "mount root partition failed. devPath=/dev/nonexistent, path=/tmpRoot"});

  // Each unmount takes off the top mount; an empty mount point fails.
  while (Mounted("/tmpRoot")) ASSERT_EQ(UPDTUmount("/tmpRoot"), 0);
  EXPECT_NE(UPDTUmount("/tmpRoot"), 0);
}

TEST(Umount, ChoosesForcedOrRecursive) {
  // A stand-in umount records its arguments.
  fs::create_directories("/bin");
  if (!fs::exists("/tmp/umount.real")) fs::copy_file("/bin/umount", "/tmp/umount.real");
  testbed::WriteScript("/bin/umount", "#!/bin/sh\necho \"$*\" >> /tmp/umount.args\nexit 3\n");
  unlink("/tmp/umount.args");
  EXPECT_EQ(UPDTUmount("/x"), 3);
  gUpdtSettings.isNetworkInstall = 1;
  EXPECT_EQ(UPDTUmount("/y"), 3);
  gUpdtSettings.isNetworkInstall = 0;
  EXPECT_EQ(testbed::ReadFile("/tmp/umount.args"), "-R -- /x\n-f -- /y\n");
  fs::copy_file("/tmp/umount.real", "/bin/umount", fs::copy_options::overwrite_existing);
}

// A failed update takes what it staged off the names the next boot
// installs, and leaves what it did not stage where it is (a finished run's
// payloads, say, which go with the boot partition its rollback restores):
// with nothing of this run's there, nothing changes and nothing is logged.
TEST(RemoveUpgradeFiles, LeavesWhatThisRunDidNotStage) {
  fs::remove_all("/volume1");
  fs::create_directories("/volume1/ZarnUpgradePackages/sub");
  for (const char *name : {"ZarnUpgrade.tar", "ZarnUpgradeIndexdb.txz", "keep.txt"}) {
    testbed::WriteFile(std::string("/volume1/") + name, name);
  }
  testbed::WriteFile("/volume1/ZarnUpgradePackages/sub/p.spk", "p");
  testbed::LogCursor log;
  UPDTRemoveUpgradeFiles();
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator("/volume1")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ZarnUpgrade.tar", "ZarnUpgradeIndexdb.txz",
                                            "ZarnUpgradePackages", "keep.txt"}));
  EXPECT_EQ(testbed::ReadFile("/volume1/ZarnUpgrade.tar"), "ZarnUpgrade.tar");
  EXPECT_EQ(testbed::ReadFile("/volume1/ZarnUpgradePackages/sub/p.spk"), "p");
  EXPECT_TRUE(Lines(log, 0).empty());
  EXPECT_TRUE(log.TextsOf("updater_moves", 0).empty());
}

class BootFile : public bootfix::BootPartitions {};

TEST_F(BootFile, RemovesFromTheSecondPartitionAndGivesTheLockBack) {
  Mount(2);
  testbed::WriteFile("/tmp/bootmnt/i211Tools.tgz", "old");
  testbed::WriteFile("/tmp/bootmnt/keep", "k");
  Unmount();
  EXPECT_EQ(testbed::RunInChild([] {
              if (UPDTRemoveBootFile("i211Tools.tgz") != 0) return 1;
              if (UPDTRemoveBootFile("i211-tools.txz") != 0) return 2;  // absent
              if (Mounted(kBootMnt)) return 3;
              return bootfix::SemValue() == 1 ? 0 : 4;
            }),
            0);
  Mount(2);
  EXPECT_FALSE(fs::exists("/tmp/bootmnt/i211Tools.tgz"));
  EXPECT_TRUE(fs::exists("/tmp/bootmnt/keep"));
}

TEST_F(BootFile, AFailedMountOrRemoveIsReported) {
  // A remove that fails: a folder in its place.
  Mount(2);
  fs::create_directories("/tmp/bootmnt/dir/inner");
  Unmount();
  testbed::LogCursor log;
  EXPECT_EQ(testbed::RunInChild([] { return UPDTRemoveBootFile("dir") > 0 ? 0 : 1; }), 0);
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"Failed to remove file:/tmp/bootmnt/dir, Err[1]"});
  // No file system on the partition: -1, and the lock stays free once.
  ASSERT_EQ(system("dd if=/dev/zero of=/tmp/boot2.img bs=64k count=128 conv=notrunc status=none"),
            0);
  log.Reset();
  EXPECT_EQ(testbed::RunInChild([] {
              return UPDTRemoveBootFile("x") == -1 && bootfix::SemValue() == 1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"Failed to mount boot partition"});
}

TEST(VerifyPatch, ReportsAListThatDoesNotMatch) {
  bootfix::InstallChecksumTool();
  fs::remove_all("/tmp/pkgv");
  fs::create_directories("/tmp/pkgv");
  testbed::WriteFile("/tmp/pkgv/zImage", "kernel image bytes");
  testbed::WriteFile("/tmp/pkgv/checksum.zarn", bootfix::EntryLine("/tmp/pkgv", "zImage"));
  EXPECT_EQ(ZARNBootVerifyPatch("/tmp/pkgv"), 0);
  testbed::WriteFile("/tmp/pkgv/zImage", "kernel image bytez");
  testbed::LogCursor log;
  EXPECT_EQ(ZARNBootVerifyPatch("/tmp/pkgv"), -1);
  bool seen = false;
  for (const auto &r : log.Since(1)) {
    seen |= r.text.find("ZARNBootVerifyPatch(") == 0 &&
            r.text.find("): fail to copy checksum file.") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

}  // namespace

namespace {

TEST(EnterPackageDir, FolderOfTheUpdaterOrTheVolumesUpdateFolder) {
  fs::create_directories("/volume1/upd@te");
  fs::create_directories("/tmp/pkgdir");
  struct Case {
    std::string updaterPath;
    int rc;
    const char *dir;  // the package directory afterwards
  } cases[] = {
      {"updater", 0, "/volume1/upd@te"},
      {"/tmp/pkgdir/updater", 0, "/tmp/pkgdir"},
      {"/tmp/missing/updater", 3, nullptr},
      // Too long to keep: a cut path would name another folder.
      {"/tmp/pkgdir/" + std::string(300, 'x') + "/updater", 3, nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(testbed::RunInChild([&] {
                snprintf(gUpdtSettings.szUpdaterPath, sizeof gUpdtSettings.szUpdaterPath, "%s",
                         c.updaterPath.c_str());
                int rc = UPDTEnterPackageDir();
                if (rc != c.rc || gUpdtState.fdSavedDir < 0) return 1;
                if (c.dir == nullptr) return 0;
                char cwd[256];
                if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != c.dir) return 2;
                return std::string(gUpdtSettings.szPackageDir) == c.dir ? 0 : 3;
              }),
              0)
        << c.updaterPath.substr(0, 40);
  }
}

// An updater started by its bare name on the volume "/tmp" finds its
// package in "/tmp/upd@te", where anyone may make a folder: only root's own
// folder is entered; another's is moved aside and the run stops with 3.
TEST(EnterPackageDir, TheUpdateFolderOfAVolumeOthersCanWriteMustBeRootsOwn) {
  const struct {
    const char *name;
    bool nobodys;
    mode_t mode;
    int rc;
  } cases[] = {
      {"the local user's folder", true, 0755, 3},
      {"root's folder anyone may change", false, 0777, 3},
      {"root's own folder", false, 0755, 0},
  };
  for (const auto &c : cases) {
    fs::remove_all("/tmp/upd@te");
    auto lay = [&c] {
      if (mkdir("/tmp/upd@te", c.mode) != 0 || chmod("/tmp/upd@te", c.mode) != 0) return 1;
      testbed::WriteFile("/tmp/upd@te/VERSION", "theirs");
      return 0;
    };
    ASSERT_EQ(c.nobodys ? testbed::RunAsNobody(lay) : lay(), 0) << c.name;
    EXPECT_EQ(testbed::RunInChild([&] {
                snprintf(gUpdtSettings.szUpdaterPath, sizeof gUpdtSettings.szUpdaterPath, "updater");
                snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "/tmp");
                int rc = UPDTEnterPackageDir();
                if (rc != c.rc) return 1;
                char cwd[256];
                if (rc == 0 && (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != "/tmp/upd@te")) {
                  return 2;
                }
                return 0;
              }),
              0)
        << c.name;
    // Another's folder no longer stands at the name.
    EXPECT_EQ(fs::exists("/tmp/upd@te/VERSION"), c.rc == 0) << c.name;
  }
  fs::remove_all("/tmp/upd@te");
}

// The caller's package folder, unpacked by the account that sent it (uid
// 1000), is moved aside only where others can write the folder that holds
// it; on a volume only root can write it is the caller's package, entered
// as it stands, through a link at its name too.
TEST(EnterPackageDir, OnlyAHolderOthersCanWriteMakesTheFolderProveItsOwner) {
  const std::string vol = "/tmp/vol";
  const struct {
    const char *name;
    mode_t holderMode;
    uid_t holderOwner;
    bool link;  // "upd@te" is root's link to the caller's folder
    int rc;
  } cases[] = {
      {"root-only volume", 0755, 0, false, 0},
      {"root-only volume, a link at the name", 0755, 0, true, 0},
      {"sticky folder anyone can write, as /tmp", 01777, 0, false, 3},
      {"folder its group can write", 0775, 0, false, 3},
      {"volume a local user owns", 0755, 1000, false, 3},
  };
  for (const auto &c : cases) {
    fs::remove_all(vol);
    fs::remove_all("/tmp/callers");
    ASSERT_EQ(mkdir(vol.c_str(), 0700), 0);
    const std::string folder = c.link ? "/tmp/callers" : vol + "/upd@te";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    testbed::WriteFile(folder + "/VERSION", "the caller's");
    ASSERT_EQ(chown(folder.c_str(), 1000, 1000), 0);
    if (c.link) {
      ASSERT_EQ(symlink(folder.c_str(), (vol + "/upd@te").c_str()), 0);
    }
    ASSERT_EQ(chown(vol.c_str(), c.holderOwner, c.holderOwner), 0);
    ASSERT_EQ(chmod(vol.c_str(), c.holderMode), 0);
    EXPECT_EQ(testbed::RunInChild([&] {
                snprintf(gUpdtSettings.szUpdaterPath, sizeof gUpdtSettings.szUpdaterPath, "updater");
                snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "%s", vol.c_str());
                // The flash phase enters the folder a second time, by the
                // absolute path the first entry found.
                for (int entry = 0; entry < 2; ++entry) {
                  if (chdir("/") != 0 || UPDTEnterPackageDir() != c.rc) return 1 + 10 * entry;
                  if (c.rc != 0) break;
                  char cwd[256];
                  if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != folder) {
                    return 2 + 10 * entry;
                  }
                }
                return 0;
              }),
              0)
        << c.name;
    EXPECT_EQ(fs::exists(vol + "/upd@te/VERSION"), c.rc == 0) << c.name;
    EXPECT_EQ(testbed::CountEntriesWithPrefix(vol, "upd@te.untrusted."), c.rc == 0 ? 0 : 1)
        << c.name;
  }
  fs::remove_all(vol);
  fs::remove_all("/tmp/callers");
}

}  // namespace
