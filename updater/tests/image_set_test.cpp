// The boot-image table's set-up, backup, install and restore on a real ext2
// boot partition, with the package's checksum list written by the real tool.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater.h"
#include "updater_boot_backup.h"
#include "updater_settings.h"
#include "updater_state.h"

namespace {

namespace fs = std::filesystem;
const std::string kPkg = "/tmp/pkg";
const std::string kBackup = "/volume1/zarnb@ckup";

class ImageSet : public bootfix::BootPartitions {
 protected:
  void SetUp() override {
    bootfix::BootPartitions::SetUp();
    Lay();
  }
  // The system, an empty package and a partition holding old files.
  void Lay() {
    while (bootfix::Mounted(bootfix::kBootMnt)) Unmount();
    bootfix::LaySystem(kPkg);
    ASSERT_EQ(chdir(kPkg.c_str()), 0);
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", kPkg.c_str());
    memcpy(table_, gUpdtBootImageTemplate, sizeof table_);
    Mount(2);
    // What the partition held before: every name, old contents.
    for (const char *name : {"zImage", "rd.gz", "vendor", "grub_cksum.zarn", "hda1.tgz",
                             "updater", "VERSION", "checksum.zarn"}) {
      testbed::WriteFile(std::string(bootfix::kBootMnt) + "/" + name, std::string("old ") + name);
    }
  }
  void TearDown() override {
    chdir("/");
    gUpdtSettings.isEmmcBoot = 0;
    snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "/volume1");
    bootfix::BootPartitions::TearDown();
  }
  // Lays the named package files and a checksum list with lines for listed.
  // Returns each listed file's line.
  static std::map<std::string, std::string> LayPackage(const std::vector<std::string> &files,
                                                       const std::vector<std::string> &listed) {
    for (const std::string &f : files) testbed::WriteFile(kPkg + "/" + f, "new " + f + "\n");
    testbed::WriteFile(kPkg + "/VERSION", bootfix::kVersion);
    std::map<std::string, std::string> lines;
    std::string list;
    for (const std::string &f : listed) list += lines[f] = bootfix::EntryLine(kPkg, f);
    testbed::WriteFile(kPkg + "/checksum.zarn", list);
    return lines;
  }
  static std::string Boot(const std::string &name) {
    return testbed::ReadFile(std::string(bootfix::kBootMnt) + "/" + name);
  }
  std::vector<int> Held() const {
    std::vector<int> held;
    for (const UPDT_BOOT_IMAGE &row : table_) held.push_back(row.in_package);
    return held;
  }
  UPDT_BOOT_IMAGE table_[UPDT_BOOT_IMAGE_ROWS];
};

TEST_F(ImageSet, InstallsWhatThePackageBringsAndRestoresTheBackup) {
  const std::vector<std::string> files = {"zImage", "rd.gz", "grub_cksum.zarn", "updater"};
  LayPackage(files, {"zImage", "rd.gz", "grub_cksum.zarn"});
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  EXPECT_EQ(Held(), (std::vector<int>{1, 1, 0, 1, 0, 1, 1, 1}));
  struct stat st;
  ASSERT_EQ(stat("zImage", &st), 0);
  EXPECT_EQ(table_[0].size, st.st_blocks * 512) << "blocks the file occupies";
  EXPECT_EQ(table_[2].size, 0) << "\"vender\" is looked for on the partition";
  ASSERT_EQ(stat("/tmp/bootmnt/hda1.tgz", &st), 0);
  EXPECT_EQ(table_[4].size, st.st_blocks * 512) << "the partition's own hda1.tgz";

  ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  EXPECT_EQ(testbed::ReadFile(kBackup + "/zImage"), "old zImage");
  EXPECT_EQ(testbed::ReadFile(kBackup + "/VERSION"), "old VERSION");
  EXPECT_FALSE(fs::exists(kBackup + "/hda1.tgz"));

  ASSERT_EQ(ZARNBootInstallPatch(table_, 8, 0), 0);
  EXPECT_EQ(Boot("zImage"), "new zImage\n");
  EXPECT_EQ(Boot("grub_cksum.zarn"), "new grub_cksum.zarn\n");
  EXPECT_FALSE(fs::exists("/tmp/bootmnt/updater"));
  EXPECT_FALSE(fs::exists("/tmp/bootmnt/VERSION"));
  EXPECT_EQ(Boot("hda1.tgz"), "old hda1.tgz") << "not in the package";
  EXPECT_EQ(Boot("checksum.zarn"), testbed::ReadFile(kPkg + "/checksum.zarn"));
  EXPECT_EQ(ZARNBootVerifyPatch(bootfix::kBootMnt), 0);

  EXPECT_EQ(ZARNBootRestorePatch(table_, 8), 0);
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.zarn", "updater", "VERSION",
                           "checksum.zarn"}) {
    EXPECT_EQ(Boot(name), std::string("old ") + name);
  }
}

TEST_F(ImageSet, InstallVariants) {
  struct Case {
    const char *what;
    std::vector<std::string> files;
    int emmc, small;
    bool hda1Left;
    std::vector<std::string> list;  // lines of the partition's list; empty: left as it was
  } cases[] = {
      {"eMMC boot keeps hda1.tgz", {"zImage", "rd.gz", "grub_cksum.zarn", "hda1.tgz"}, 1, 0, true,
       {"zImage", "rd.gz", "grub_cksum.zarn", "hda1.tgz"}},
      {"hda1.tgz is removed otherwise", {"zImage", "rd.gz", "grub_cksum.zarn", "hda1.tgz"}, 0, 0,
       false, {"zImage", "rd.gz", "grub_cksum.zarn"}},
      {"a small update leaves the list", {"zImage", "rd.gz", "grub_cksum.zarn"}, 0, 1, true, {}},
  };
  for (const Case &c : cases) {
    if (&c != cases) Lay();
    gUpdtSettings.isEmmcBoot = c.emmc;
    auto lines = LayPackage(c.files, c.files);
    ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0) << c.what;
    EXPECT_EQ(ZARNBootInstallPatch(table_, 8, c.small), 0) << c.what;
    std::string want = c.list.empty() ? "old checksum.zarn" : "";
    for (const std::string &name : c.list) want += lines[name];
    EXPECT_EQ(Boot("checksum.zarn"), want) << c.what;
    EXPECT_EQ(Boot("zImage"), "new zImage\n") << c.what;
    EXPECT_EQ(fs::exists("/tmp/bootmnt/hda1.tgz"), c.hda1Left) << c.what;
  }
}

TEST_F(ImageSet, Failures) {
  // A required file missing: nothing is written.
  LayPackage({"zImage", "grub_cksum.zarn"}, {"zImage", "grub_cksum.zarn"});
  testbed::LogCursor log;
  EXPECT_EQ(ZARNBootInitPatch(table_, 8), -1);
  EXPECT_EQ(log.TextsOf("updater", 1),
            std::vector<std::string>{"Lake of rd.gz for upgrade"});

  // No list line for rd.gz: stops after zImage was copied.
  LayPackage({"zImage", "rd.gz", "grub_cksum.zarn"}, {"zImage", "grub_cksum.zarn"});
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  log.Reset();
  EXPECT_EQ(ZARNBootInstallPatch(table_, 8, 0), -1);
  EXPECT_EQ(bootfix::Logged(log, "Fail to get checksum. [rd.gz]"), 1u);
  EXPECT_EQ(Boot("zImage"), "new zImage\n");
  EXPECT_EQ(Boot("rd.gz"), "old rd.gz");

  // An unreadable system version: the reader's code, nothing copied.
  testbed::WriteFile("/etc.defaults/VERSION", "");
  EXPECT_EQ(ZARNBootInstallPatch(table_, 8, 0), 6);

  // Backup: a required file missing fails, another is recorded as absent.
  ASSERT_EQ(unlink("/tmp/bootmnt/vendor"), 0);
  table_[2].in_package = 1;
  EXPECT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  EXPECT_NE(testbed::ReadFile("/volume1/zarnb@ckup.state").find("\nabsent vender\n"),
            std::string::npos);
  ASSERT_EQ(unlink("/volume1/zarnb@ckup.state"), 0);
  ASSERT_EQ(unlink("/tmp/bootmnt/zImage"), 0);
  EXPECT_EQ(ZARNBootBackupPatch(table_, 8), -1);
  EXPECT_FALSE(fs::exists("/volume1/zarnb@ckup.state")) << "a failed backup is never vouched for";

  // Restore without a whole backup restores nothing.
  log.Reset();
  EXPECT_EQ(ZARNBootRestorePatch(table_, 8), -1);
  EXPECT_EQ(bootfix::Logged(log, "no whole backup to restore from"), 1u);
}

// Each operation logs under the updater's module, whichever of its files
// the line comes from, with the system's own texts. A volume that is no
// folder, or whose folder is missing (not mounted), gets no backup: its
// folder is never made, so nothing lands on the system disk.
TEST_F(ImageSet, EachOperationLogsUnderTheUpdatersModule) {
  const std::vector<std::string> set = {"zImage", "rd.gz", "grub_cksum.zarn"};
  auto init = [&] { return ZARNBootInitPatch(table_, 8); };
  auto backup = [&] { return ZARNBootBackupPatch(table_, 8); };
  auto install = [&] { return ZARNBootInstallPatch(table_, 8, 0); };
  auto restore = [&] { return ZARNBootRestorePatch(table_, 8); };
  auto volume = [](const char *path) {
    snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "%s", path);
  };
  testbed::WriteFile("/tmp/volume", "a file");
  const struct {
    const char *what;
    std::function<void()> lay;  // run before the operation
    std::function<int()> run;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {"set-up: a required file missing",
       [&] { LayPackage({"zImage", "grub_cksum.zarn"}, {"zImage", "grub_cksum.zarn"}); }, init, -1,
       {"Lake of rd.gz for upgrade"}},
      {"backup: a required file the partition lacks",
       [&] {
         LayPackage(set, set);
         init();
         unlink("/tmp/bootmnt/zImage");
       },
       backup, -1, {"fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/zarnb@ckup"}},
      {"backup: the volume is a regular file",
       [&] {
         LayPackage(set, set);
         init();
         volume("/tmp/volume");
       },
       backup, -1,
       {"cannot read /tmp/volume/zarnb@ckup.state [Not a directory]", "fail to create zarnb@ckup."}},
      {"backup: the volume's folder is missing",
       [&] {
         LayPackage(set, set);
         init();
         volume("/volume9");
       },
       backup, -1, {"fail to create zarnb@ckup."}},
      {"install: no list line for rd.gz",
       [&] {
         LayPackage(set, {"zImage", "grub_cksum.zarn"});
         init();
       },
       install, -1,
       {"checksum generated by [zImage]", "file [zImage] is being copied to [/tmp/bootmnt]",
        "file [/tmp/bootmnt/zImage] process done.", "Fail to get checksum. [rd.gz]"}},
      {"restore: a saved file no longer whole",
       [&] {
         LayPackage(set, set);
         init();
         backup();
         install();
         testbed::WriteFile(kBackup + "/rd.gz", "old rd.gX");
       },
       restore, -1,
       {"Skip restoring [vender]", "Skip restoring [hda1.tgz]", "Skip restoring [updater]",
        "the backup of an unfinished update is unusable: [rd.gz] checksum differs; the boot "
        "partition is left as it is, the backup and its state stay"}},
  };
  for (const auto &c : cases) {
    volume("/volume1");
    if (&c != cases) Lay();
    c.lay();
    testbed::LogCursor log;
    EXPECT_EQ(c.run(), c.result) << c.what;
    EXPECT_EQ(log.TextsOf("updater", c.lines.size()), c.lines) << c.what;
    EXPECT_EQ(bootfix::ModulesLogged(log), std::set<std::string>{"updater"}) << c.what;
  }
  EXPECT_EQ(testbed::ReadFile("/tmp/volume"), "a file");
  EXPECT_FALSE(fs::exists("/volume9"));
}

// Lines are picked by their file-name field: "zImage" does not take the line
// of "zImage.old", and row 3 takes the line of the "vender" it ships.
TEST_F(ImageSet, ChecksumLinesAreMatchedByTheirWholeName) {
  struct Case {
    const char *what;
    std::vector<std::string> files, listed, want;
  } cases[] = {
      {"a longer name is another file", {"zImage", "zImage.old", "rd.gz", "grub_cksum.zarn"},
       {"zImage.old", "zImage", "rd.gz", "grub_cksum.zarn"}, {"zImage", "rd.gz", "grub_cksum.zarn"}},
      {"row 3 as the package spells it", {"zImage", "rd.gz", "vender", "grub_cksum.zarn"},
       {"zImage", "rd.gz", "vender", "grub_cksum.zarn"},
       {"zImage", "rd.gz", "vender", "grub_cksum.zarn"}},
  };
  for (const Case &c : cases) {
    if (&c != cases) Lay();
    auto lines = LayPackage(c.files, c.listed);
    ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0) << c.what;
    EXPECT_EQ(ZARNBootInstallPatch(table_, 8, 0), 0) << c.what;
    std::string want;
    for (const std::string &name : c.want) want += lines[name];
    EXPECT_EQ(Boot("checksum.zarn"), want) << c.what;
    EXPECT_EQ(ZARNBootVerifyPatch(bootfix::kBootMnt), 0) << c.what;
  }
}

// The restore puts back exactly what the backup took: files the partition
// did not have go, the old "vendor" that no install touches stays, and with
// nothing failing its result is 0.
TEST_F(ImageSet, RestorePutsBackWhatTheBackupTookAndNothingElse) {
  for (const char *name : {"VERSION", "updater"}) fs::remove(std::string(bootfix::kBootMnt) + "/" + name);
  LayPackage({"zImage", "rd.gz", "vender", "grub_cksum.zarn", "updater"},
             {"zImage", "rd.gz", "vender", "grub_cksum.zarn"});
  // A backup folder that an earlier run left without a state is not trusted.
  fs::create_directories(kBackup);
  testbed::WriteFile(kBackup + "/VERSION", "stale VERSION");
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  EXPECT_FALSE(fs::exists(kBackup + "/VERSION"));
  ASSERT_EQ(ZARNBootInstallPatch(table_, 8, 0), 0);
  EXPECT_EQ(Boot("vender"), "new vender\n");
  EXPECT_EQ(ZARNBootRestorePatch(table_, 8), 0);
  EXPECT_FALSE(fs::exists("/tmp/bootmnt/vender")) << "the package brought it";
  EXPECT_FALSE(fs::exists("/tmp/bootmnt/VERSION"));
  EXPECT_EQ(Boot("vendor"), "old vendor");
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.zarn", "checksum.zarn"}) {
    EXPECT_EQ(Boot(name), std::string("old ") + name);
  }
}

// A backup stands until its update is finished or undone: taking it again
// would save the new images over the only copy of the old ones.
TEST_F(ImageSet, TheBackupOfAnUnfinishedUpdateIsNotTakenAgain) {
  LayPackage({"zImage", "rd.gz", "grub_cksum.zarn"}, {"zImage", "rd.gz", "grub_cksum.zarn"});
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  ASSERT_EQ(ZARNBootInstallPatch(table_, 8, 0), 0);
  EXPECT_EQ(ZARNBootBackupPatch(table_, 8), -1);
  EXPECT_EQ(testbed::ReadFile(kBackup + "/zImage"), "old zImage");
}

// Neither the backup nor the partition ever holds a file cut short.
TEST_F(ImageSet, AFileCutShortIsNeverTakenForWhole) {
  // The volume has no room for the partition's 1 MiB "vender".
  testbed::WriteFile("/tmp/bootmnt/vender", std::string(1 << 20, 'v'));
  LayPackage({"zImage", "rd.gz", "vender", "grub_cksum.zarn"},
             {"zImage", "rd.gz", "vender", "grub_cksum.zarn"});
  testbed::MountTmpfs("/volume1", 256 << 10);
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  EXPECT_EQ(ZARNBootBackupPatch(table_, 8), -1);
  EXPECT_FALSE(fs::exists("/volume1/zarnb@ckup.state"));
  umount2("/volume1", MNT_DETACH);

  // A kernel larger than the 8 MiB partition: the old one stays whole.
  ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  testbed::WriteFile(kPkg + "/zImage", std::string(9 << 20, 'k'));
  EXPECT_EQ(ZARNBootInstallPatch(table_, 8, 0), -1);
  EXPECT_EQ(Boot("zImage"), "old zImage");
  EXPECT_EQ(testbed::CountEntriesWithPrefix(bootfix::kBootMnt, ".zImage"), 0);
}

// On an eMMC-boot group update the volume is "/tmp": what a local user
// makes at the state's or the backup's name there is never taken for the
// update's own, and a backup never hands a set-id bit to the partition.
TEST_F(ImageSet, OnlyRootsOwnStateAndBackupCount) {
  snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "/tmp");
  const std::string state = "/tmp/zarnb@ckup.state", backup = "/tmp/zarnb@ckup";
  Unmount();
  // A state and "backup" files planted by the user, naming files elsewhere.
  ASSERT_EQ(testbed::RunAsNobody([&] {
              fs::create_directories(backup);
              testbed::WriteFile(backup + "/passwd", "planted");
              testbed::WriteFile(state, "zarnb@ckup 1\ndevice /dev/zarnboot2\nsaved 7 "
                                        "../../etc/passwd\nend\n");
              return 0;
            }),
            0);
  testbed::WriteFile("/etc/passwd.seen", testbed::ReadFile("/etc/passwd"));
  UPDT_BACKUP_STATE read{};
  EXPECT_EQ(UPDTStateRead(&read), 0) << "not root's own: as if none stood";
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(UPDTBootBackupRecover(), UPDT_RESTORE_DONE);
  EXPECT_EQ(testbed::ReadFile("/etc/passwd"), testbed::ReadFile("/etc/passwd.seen"));

  // Root's own state that names a file outside the table, or another device.
  for (const char *text : {"zarnb@ckup 2\ndevice /dev/zarnboot2\nsaved 7 00000000 "
                           "../etc/passwd\nend\n",
                           "zarnb@ckup 2\ndevice /dev/md0\nabsent zImage\nend\n"}) {
    testbed::WriteFile(state, text);
    EXPECT_EQ(UPDTStateRead(&read), -1) << text;
  }
  fs::remove(state);
  // An earlier run's whole state, kept under a second name and put back:
  // where the kernel lets anyone hard-link what they can read, a local user
  // can (root links it here, as the kernel's guard is on). Only its link at
  // the state's name goes.
  const std::string earlier = "/tmp/earlier.state";
  const std::string whole = "zarnb@ckup 2\ndevice /dev/zarnboot2\nabsent zImage\nend\n";
  testbed::WriteFile(earlier, whole);
  ASSERT_EQ(link(earlier.c_str(), state.c_str()), 0);
  EXPECT_EQ(UPDTStateRead(&read), 0) << "not root's own: as if none stood";
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(testbed::ReadFile(earlier), whole);
  fs::remove(earlier);

  // The backup folder is made afresh: the user's goes aside, untouched.
  Mount(2);
  LayPackage({"zImage", "rd.gz", "grub_cksum.zarn"}, {"zImage", "rd.gz", "grub_cksum.zarn"});
  ASSERT_EQ(chmod((kPkg + "/zImage").c_str(), 04755), 0);
  ASSERT_EQ(chmod("/tmp/bootmnt/rd.gz", 06755), 0);
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  struct stat st;
  ASSERT_EQ(lstat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(backup + "/passwd"));
  EXPECT_EQ(testbed::CountEntriesWithPrefix("/tmp", "zarnb@ckup.untrusted."), 1);

  // Neither the install nor the restore carries a set-id bit.
  ASSERT_EQ(ZARNBootInstallPatch(table_, 8, 0), 0);
  ASSERT_EQ(stat("/tmp/bootmnt/zImage", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(ZARNBootRestorePatch(table_, 8), 0);
  ASSERT_EQ(stat("/tmp/bootmnt/rd.gz", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Boot("rd.gz"), "old rd.gz");
}

// A backup is checked whole before anything is put back, by the sum its
// state keeps; a state written by an older updater, without sums, is still
// restored after its sizes are checked.
TEST_F(ImageSet, TheBackupIsCheckedWholeBeforeTheRestore) {
  LayPackage({"zImage", "rd.gz", "grub_cksum.zarn"}, {"zImage", "rd.gz", "grub_cksum.zarn"});
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0);
  ASSERT_EQ(ZARNBootInstallPatch(table_, 8, 0), 0);
  testbed::WriteFile(kBackup + "/rd.gz", "old rd.gX");
  testbed::LogCursor log;
  EXPECT_EQ(ZARNBootRestorePatch(table_, 8), -1);
  EXPECT_EQ(bootfix::Logged(log, "unusable: [rd.gz] checksum differs"), 1u);
  EXPECT_EQ(Boot("zImage"), "new zImage\n") << "a whole set is not broken up";
  EXPECT_TRUE(fs::exists("/volume1/zarnb@ckup.state"));

  testbed::WriteFile("/volume1/zarnb@ckup.state",
                     "zarnb@ckup 1\ndevice /dev/zarnboot2\nsaved 10 zImage\nsaved 9 rd.gz\n"
                     "saved 19 grub_cksum.zarn\nabsent updater\nabsent VERSION\nsaved 17 "
                     "checksum.zarn\nend\n");
  EXPECT_EQ(ZARNBootRestorePatch(table_, 8), 0);
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.zarn", "checksum.zarn"}) {
    EXPECT_EQ(Boot(name), testbed::ReadFile(kBackup + "/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists("/volume1/zarnb@ckup.state"));
}

}  // namespace

namespace {

// A folder at the backup's name is emptied and removed only when it is
// root's and holds nothing but a backup's files of root's (those an earlier
// run left without a state); anything else there, such as a folder of
// root's that a local user renamed to the name, is moved aside whole.
TEST_F(ImageSet, OnlyABackupsOwnFolderIsEmptied) {
  const struct {
    const char *what;
    std::vector<std::string> files;
    uid_t owner;  // of the files
    bool aside;
  } cases[] = {
      {"an earlier run's backup, a cut copy's temporary beside it",
       {"zImage", "rd.gz", ".rd.gz.tmp", "grub.conf"}, 0, false},
      {"a folder of root's with a file of another name", {"zImage", "precious"}, 0, true},
      {"a folder of root's with another user's file of a backup's name", {"zImage"}, 1000, true},
  };
  LayPackage({"zImage", "rd.gz", "grub_cksum.zarn"}, {"zImage", "rd.gz", "grub_cksum.zarn"});
  ASSERT_EQ(ZARNBootInitPatch(table_, 8), 0);
  for (const auto &c : cases) {
    fs::remove_all(kBackup);
    for (const auto &e : fs::directory_iterator("/volume1")) {
      if (e.path().filename().string().rfind("zarnb@ckup.untrusted.", 0) == 0) {
        fs::remove_all(e.path());
      }
    }
    fs::create_directories(kBackup);
    ASSERT_EQ(chmod(kBackup.c_str(), 0755), 0);
    for (const std::string &name : c.files) {
      testbed::WriteFile(kBackup + "/" + name, "kept " + name);
      ASSERT_EQ(chown((kBackup + "/" + name).c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(ZARNBootBackupPatch(table_, 8), 0) << c.what;
    EXPECT_EQ(testbed::ReadFile(kBackup + "/zImage"), "old zImage") << c.what;
    ASSERT_EQ(testbed::CountEntriesWithPrefix("/volume1", "zarnb@ckup.untrusted."), c.aside ? 1 : 0)
        << c.what;
    for (const auto &e : fs::directory_iterator("/volume1")) {
      if (e.path().filename().string().rfind("zarnb@ckup.untrusted.", 0) != 0) continue;
      for (const std::string &name : c.files) {
        EXPECT_EQ(testbed::ReadFile(e.path().string() + "/" + name), "kept " + name) << c.what;
      }
    }
    ASSERT_EQ(UPDTStateClear(), 0);
  }
}

}  // namespace
