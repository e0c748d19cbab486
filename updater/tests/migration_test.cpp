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

namespace {

namespace fs = std::filesystem;
const char kPkg[] = "/tmp/pkg";
const char kSeen[] = "/run/seen";

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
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
  // Mounts the partition elsewhere to look at what the copy left.
  static std::string Seen(const updater_test::LoopDisk &disk, const std::string &name) {
    fs::create_directories(kSeen);
    if (system(("mount " + disk.Loop() + " " + kSeen).c_str()) != 0) return "<no mount>";
    std::string content = testbed::ReadFile(std::string(kSeen) + "/.zarn/patch/" + name);
    umount(kSeen);
    return content;
  }
  static bool RootMounted() {
    return !bootfix::Output("grep ' /tmpRoot ' /proc/mounts").empty();
  }
};

TEST_F(Migration, PlainFilesAndTheirLinesAreCopied) {
  updater_test::LoopDisk disk("/tmp/sda1.img", 8192, "/dev/sda1");
  ASSERT_TRUE(disk.Ready());
  ASSERT_TRUE(disk.Put(".zarn/patch/stale", "from the last run"));
  Lay("zImage", "kernel");
  Lay("b;touch pwned", "a name from the package");
  List("1 6 ZIMAGE 7 8\n2 23 b;touch pwned 24 9\n3 5 rd.gz 6 7\n");
  testbed::LogCursor log;
  EXPECT_EQ(UPDTBackupSystemMigration(), 0);
  EXPECT_EQ(log.TextsOf("updater_migration", 1).back(),
            "successfully backup image for System Migration in path (/tmpRoot/.zarn/patch).");
  EXPECT_FALSE(RootMounted());
  EXPECT_FALSE(fs::exists(std::string(kPkg) + "/pwned"));
  EXPECT_EQ(Seen(disk, "zImage"), "kernel");
  EXPECT_EQ(Seen(disk, "b;touch pwned"), "a name from the package");
  EXPECT_EQ(Seen(disk, "hda1.tgz"), "<missing>");
  EXPECT_EQ(Seen(disk, "stale"), "<missing>");
  std::string lines = Seen(disk, "checksum.zarn");
  // The files are taken in the listing's order; each brings its lines.
  EXPECT_EQ(lines.size(), std::string("1 6 ZIMAGE 7 8\n2 23 b;touch pwned 24 9\n").size());
  EXPECT_NE(lines.find("1 6 ZIMAGE 7 8\n"), std::string::npos);
  EXPECT_NE(lines.find("2 23 b;touch pwned 24 9\n"), std::string::npos);
}

TEST_F(Migration, EachFailureIsReportedAndUnmounts) {
  const std::string target = "/tmpRoot/.zarn/patch";
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string list;
    long diskKiB;  // 0: no system partition
    std::vector<std::string> lines;
  } cases[] = {
      {"only fixed members", {}, "", 8192,
       {"failed to update recover patch checksum", "fail to back up image to " + target}},
      {"a file without a line", {{"rd.gz", "ramdisk"}, {"zImage", "kernel"}}, "1 6 zImage 7 8\n",
       8192, {"failed to get checksum, file(rd.gz), Error[1]", "fail to back up image to " + target}},
      {"no room", {{"big", std::string(6 << 20, 'b')}}, "1 1 big 1 1\n", 4096,
       {"not enough space.", "fail to backup image files. file(big), to path(" + target + ")",
        "fail to back up image to " + target}},
      {"no partition", {{"zImage", "kernel"}}, "1 6 zImage 7 8\n", 0,
       {"fail to mount root partition at /tmpRoot"}},
  };
  for (const Case &c : cases) {
    SetUp();
    for (const auto &[name, content] : c.files) Lay(name, content);
    List(c.list);
    std::unique_ptr<updater_test::LoopDisk> disk;
    unlink("/dev/sda1");
    if (c.diskKiB > 0) {
      disk = std::make_unique<updater_test::LoopDisk>("/tmp/sda1.img", c.diskKiB, "/dev/sda1");
      ASSERT_TRUE(disk->Ready());
    }
    testbed::LogCursor log;
    EXPECT_EQ(UPDTBackupSystemMigration(), -1) << c.what;
    EXPECT_EQ(log.TextsOf("updater_migration", c.lines.size()), c.lines) << c.what;
    EXPECT_FALSE(RootMounted()) << c.what;
  }
}

}  // namespace
