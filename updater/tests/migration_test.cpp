// The System Migration copy onto a real system partition: an ext4 image on a
// loop device at "/dev/sda1", mounted at "/tmpRoot" by the copy itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_migration.h"
#include "updater_settings.h"
#include "updater_stage.h"

namespace {

namespace fs = std::filesystem;
const char kPkg[] = "/tmp/pkg";
const char kSeen[] = "/run/seen";

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    bootfix::InstallChecksumTool();
    snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "/tmp/no-volume");
    fs::create_directories("/etc.defaults");
    testbed::WriteFile("/etc.defaults/zarninfo.conf", "supportraid=\"no\"\n");
    gUpdtSettings.isNetworkInstall = 0;
    fs::remove_all(kPkg);
    fs::create_directories(kPkg);
    ASSERT_EQ(chdir(kPkg), 0);
    for (const char *fixed : {"hda1.tgz", "indexdb.txz", "zarnhdpack_img.txz", "Zarnwick.sig",
                              "RedBoot.msys"}) {
      Lay(fixed, "fixed member");
    }
  }
  void TearDown() override {
    umount2(kSeen, MNT_DETACH);
    chdir("/");
  }
  static void Lay(const std::string &name, const std::string &content) {
    testbed::WriteFile(std::string(kPkg) + "/" + name, content);
  }
  static void List(const std::string &lines) { Lay("checksum.zarn", lines); }
  // The line of a package file; a name like an option goes to the tool as "./name".
  static std::string Entry(const std::string &name) {
    std::string line = bootfix::EntryLine(kPkg, "./" + name);
    return line.replace(line.find(" ./"), 3, " ");
  }
  // Mounts the partition elsewhere to look at what the copy left.
  static std::string Seen(const updater_test::LoopDisk &disk, const std::string &name,
                          const std::string &dir = "/.zarn/patch/") {
    fs::create_directories(kSeen);
    if (system(("mount " + disk.Loop() + " " + kSeen).c_str()) != 0) return "<no mount>";
    std::string content = testbed::ReadFile(std::string(kSeen) + dir + name);
    umount(kSeen);
    return content;
  }
  static bool RootMounted() {
    return !bootfix::Output("grep ' /tmpRoot ' /proc/mounts").empty();
  }
};

// The new copy replaces the old one whole; a name that looks like an
// option is only a name, and only the lines that name a copied file come
// along (not "zImage.old" for "zImage").
TEST_F(Migration, PlainFilesAndTheirLinesReplaceTheOldCopy) {
  updater_test::LoopDisk disk("/tmp/sda1.img", 8192, "/dev/sda1");
  ASSERT_TRUE(disk.Ready());
  ASSERT_TRUE(disk.Put(".zarn/patch/stale", "from the last run"));
  Lay("zImage", "kernel");
  Lay("-x", "a name from the package");
  const std::string zImage = Entry("zImage"), option = Entry("-x");
  List(zImage + "1 2 zImage.old 3 4\n" + option + "3 5 rd.gz 6 7\n");
  testbed::LogCursor log;
  EXPECT_EQ(UPDTBackupSystemMigration(), 0);
  EXPECT_EQ(log.TextsOf("updater_migration", 1).back(),
            "successfully backup image for System Migration in path (/tmpRoot/.zarn/patch).");
  EXPECT_FALSE(RootMounted());
  EXPECT_EQ(Seen(disk, "zImage"), "kernel");
  EXPECT_EQ(Seen(disk, "-x"), "a name from the package");
  EXPECT_EQ(Seen(disk, "hda1.tgz"), "<missing>");
  EXPECT_EQ(Seen(disk, "stale"), "<missing>");
  std::string lines = Seen(disk, "checksum.zarn");
  // The files are taken in the listing's order; each brings its line.
  EXPECT_EQ(lines.size(), (zImage + option).size());
  EXPECT_NE(lines.find(zImage), std::string::npos);
  EXPECT_NE(lines.find(option), std::string::npos);
}

// A failed update puts the copy it replaced back, so that the recovery copy
// names the images of the system that stays.
TEST_F(Migration, AFailedUpdatePutsTheOldCopyBack) {
  updater_test::LoopDisk disk("/tmp/sda1.img", 8192, "/dev/sda1");
  ASSERT_TRUE(disk.Ready());
  ASSERT_TRUE(disk.Put(".zarn/patch/zImage", "old kernel"));
  Lay("zImage", "new kernel");
  List(Entry("zImage"));
  ASSERT_EQ(UPDTBackupSystemMigration(), 0);
  EXPECT_EQ(Seen(disk, "zImage"), "new kernel");
  UPDTRemoveUpgradeFiles();
  EXPECT_EQ(Seen(disk, "zImage"), "old kernel");
  EXPECT_FALSE(RootMounted());
}

// Each failure is reported and leaves the copy that was there untouched.
TEST_F(Migration, EachFailureIsReportedAndKeepsTheOldCopy) {
  const std::string target = "/tmpRoot/.zarn/patch";
  const std::string fresh = target + ".new";
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    bool realLines;
    long diskKiB;  // 0: no system partition
    std::vector<std::string> lines;
  } cases[] = {
      {"only fixed members", {}, true, 8192,
       {"failed to update recover patch checksum", "fail to back up image to " + target}},
      {"a file without a line", {{"rd.gz", "ramdisk"}, {"zImage", "kernel"}}, false, 8192,
       {"failed to get checksum, file(rd.gz), Error[1]", "fail to back up image to " + target}},
      {"a line that does not match", {{"zImage", "kernel"}}, false, 8192,
       {"new copy in " + fresh + " does not verify [0x3800]",
        "fail to back up image to " + target}},
      {"no room", {{"big", std::string(6 << 20, 'b')}}, true, 4096,
       {"not enough space.", "fail to backup image files. file(big), to path(" + fresh + ")",
        "fail to back up image to " + target}},
      {"no partition", {{"zImage", "kernel"}}, true, 0,
       {"fail to mount root partition at /tmpRoot"}},
  };
  for (const Case &c : cases) {
    SetUp();
    std::string list;
    for (const auto &[name, content] : c.files) {
      Lay(name, content);
      if (c.realLines) list += Entry(name);
    }
    List(c.realLines ? list : "1 6 zImage 7 8\n");
    std::unique_ptr<updater_test::LoopDisk> disk;
    unlink("/dev/sda1");
    if (c.diskKiB > 0) {
      disk = std::make_unique<updater_test::LoopDisk>("/tmp/sda1.img", c.diskKiB, "/dev/sda1");
      ASSERT_TRUE(disk->Ready());
      ASSERT_TRUE(disk->Put(".zarn/patch/zImage", "old kernel"));
    }
    testbed::LogCursor log;
    EXPECT_EQ(UPDTBackupSystemMigration(), -1) << c.what;
    EXPECT_EQ(log.TextsOf("updater_migration", c.lines.size()), c.lines) << c.what;
    EXPECT_FALSE(RootMounted()) << c.what;
    if (disk) {
      EXPECT_EQ(Seen(*disk, "zImage"), "old kernel") << c.what;
      EXPECT_EQ(Seen(*disk, "", "/.zarn/patch.new"), "<missing>") << c.what;
    }
  }
}

// A swap cut at any point is settled before anything is removed: the copy
// in use stays whole, and after a recovery the old one is back in place.
TEST_F(Migration, ACutSwapIsSettledBeforeAnythingGoes) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;  // on the partition
    bool recover;  // the recovery of a cut update; else a new copy that fails
  } cases[] = {
      {"an older updater cut between its two renames",
       {{".zarn/patch.old/zImage", "old kernel"}, {".zarn/patch.new/zImage", "new kernel"}},
       false},
      {"the record written, not yet exchanged",
       {{".zarn/patch.swap", "new list"}, {".zarn/patch/zImage", "old kernel"},
        {".zarn/patch/checksum.zarn", "old list"}, {".zarn/patch.new/zImage", "new kernel"},
        {".zarn/patch.new/checksum.zarn", "new list"}},
       true},
      {"exchanged, not yet renamed",
       {{".zarn/patch.swap", "new list"}, {".zarn/patch/zImage", "new kernel"},
        {".zarn/patch/checksum.zarn", "new list"}, {".zarn/patch.new/zImage", "old kernel"}},
       true},
      {"swapped",
       {{".zarn/patch.swap", "new list"}, {".zarn/patch/zImage", "new kernel"},
        {".zarn/patch/checksum.zarn", "new list"}, {".zarn/patch.old/zImage", "old kernel"}},
       true},
  };
  for (const Case &c : cases) {
    SetUp();
    updater_test::LoopDisk disk("/tmp/sda1.img", 8192, "/dev/sda1");
    ASSERT_TRUE(disk.Ready());
    for (const auto &[path, content] : c.files) ASSERT_TRUE(disk.Put(path, content)) << c.what;
    if (c.recover) {
      UPDTRecoverSystemMigration();
    } else {
      Lay("zImage", "kernel");
      List("1 6 zImage 7 8\n");
      EXPECT_EQ(UPDTBackupSystemMigration(), -1) << c.what;
    }
    EXPECT_FALSE(RootMounted()) << c.what;
    EXPECT_EQ(Seen(disk, "zImage"), "old kernel") << c.what;
    for (const char *left : {"patch.new/zImage", "patch.swap"}) {
      EXPECT_EQ(Seen(disk, left, "/.zarn/"), "<missing>") << c.what << ": " << left;
    }
    if (c.recover) {
      EXPECT_EQ(Seen(disk, "patch.old/zImage", "/.zarn/"), "<missing>") << c.what;
    }
  }
}

}  // namespace
