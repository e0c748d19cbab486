// Staging the payloads on a sized tmpfs volume with the real xz, and the
// database dump with stand-in service scripts and dump tool.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_settings.h"
#include "updater_stage.h"
#include "ylibc_checksum.h"

namespace {

namespace fs = std::filesystem;
const std::string kPkg = "/tmp/pkg";
const std::string kVol = "/volume1";

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    bootfix::InstallChecksumTool();
    umount2(kVol.c_str(), MNT_DETACH);
    fs::remove_all(kPkg);
    fs::create_directories(kPkg + "/packages");
    testbed::WriteFile(kPkg + "/packages/pkg.spk", "a package");
    testbed::WriteFile(kPkg + "/indexdb.txz", "index");
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", kPkg.c_str());
    snprintf(gUpdtSettings.szVolume, sizeof gUpdtSettings.szVolume, "%s", kVol.c_str());
    gUpdtSettings.isDecompress = 0;
    Sizes(1000, 10, 10, 10);
    ASSERT_EQ(chdir(kPkg.c_str()), 0);
  }
  void TearDown() override { chdir("/"); }
  static void Sizes(int64_t system, int64_t packages, int64_t indexdb, int64_t pack) {
    gUpdtState.patch.extractsize = system;
    gUpdtState.patch.packageextractsize = packages;
    gUpdtState.patch.indexdbextractsize = indexdb;
    gUpdtState.patch.zarnhdpackimgextractsize = pack;
  }
  // A system archive of real xz data.
  static void LayArchive(const std::string &content = "the system\n") {
    testbed::WriteFile("/tmp/system.tar", content);
    ASSERT_EQ(system(("xz -c /tmp/system.tar > " + kPkg + "/hda1.tgz").c_str()), 0);
  }
  static std::string Progress() { return testbed::ReadFile("/tmp/update.progress"); }
  static std::vector<std::string> VolumeNames() {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(kVol)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Staging, TheArchiveIsUnpackedOnlyWithRoomForEverything) {
  struct Case {
    size_t volumeKiB;
    int64_t system, others;
    int decompress;
    const char *staged;
  } cases[] = {
      {310236, 299970, 10, 0, "ZarnUpgrade.tar.gz"},  // 310240 KiB needed
      {310240, 299970, 10, 0, "ZarnUpgrade.tar"},
      {64, 299970, 10, 1, "ZarnUpgrade.tar"},  // -x unpacks whatever the room
      {310240, 0, 0, 0, "ZarnUpgrade.tar.gz"},  // sizes that say nothing
      {310240, INT64_MAX, 10, 0, "ZarnUpgrade.tar.gz"},
  };
  for (const Case &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, c.volumeKiB * 1024);
    LayArchive();
    Sizes(c.system, c.others, c.others, c.others);
    gUpdtSettings.isDecompress = c.decompress;
    std::string archive = testbed::ReadFile(kPkg + "/hda1.tgz");
    ASSERT_EQ(UPDTStagePayloads(), 0) << c.volumeKiB;
    std::string staged = kVol + "/" + c.staged;
    bool unpacked = std::string(c.staged) == "ZarnUpgrade.tar";
    EXPECT_EQ(testbed::ReadFile(staged), unpacked ? "the system\n" : archive) << c.volumeKiB;
    EXPECT_EQ(fs::exists(kPkg + "/hda1.tgz"), unpacked);
    EXPECT_EQ(VolumeNames(), (std::vector<std::string>{c.staged, "ZarnUpgradeIndexdb.txz",
                                                       "ZarnUpgradePackages", "checksum.zarn"}));
    // One entry line that the system's verifier accepts for the staged file.
    EXPECT_EQ(ZARNChecksumVerifyDir(kVol.c_str()), 0);
    std::string list = testbed::ReadFile(kVol + "/checksum.zarn");
    EXPECT_EQ(list.find(std::string(" ") + c.staged + " "), list.find(' ', list.find(' ') + 1));
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
    EXPECT_EQ(Progress(), "C:70:      ");
    EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgradePackages/pkg.spk"), "a package");
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

TEST_F(Staging, APackageWithoutArchiveStillMovesThePayloads) {
  testbed::MountTmpfs(kVol, 1 << 20);
  testbed::WriteFile(kPkg + "/zarnhdpack_img.txz", "pack");
  ASSERT_EQ(UPDTStagePayloads(), 0);
  EXPECT_EQ(VolumeNames(), (std::vector<std::string>{"ZarnUpgradeIndexdb.txz",
                                                     "ZarnUpgradePackages",
                                                     "ZarnUpgradeZarnhdpackImg.txz"}));
  EXPECT_EQ(Progress(), "C:70:      ");
}

// Whatever fails while the archive is staged leaves nothing staged behind.
TEST_F(Staging, AFailedArchiveLeavesNothingStaged) {
  struct Case {
    const char *what;
    size_t volumeKiB;
    int decompress;
    std::vector<std::string> lines;
  } cases[] = {
      {"corrupt archive", 1024, 1,
       {"Decompress hda1.tgz to ZarnUpgrade.tar",
        "UPDTExecute(/usr/bin/xz -cd /tmp/pkg/hda1.tgz > /volume1/ZarnUpgrade.tar) fail.",
        "Fail to move/extract hda1 and packages!!"}},
      // The moved archive fills the volume: its checksum list cannot be written.
      {"full volume", 8, 0,
       {"Require 11270 KB > free space 8 KB", "Move hda1.tgz to ZarnUpgrade.tar.gz",
        "writing unequal bytes to file",
        "Failed to write checksum of /volume1/ZarnUpgrade.tar.gz under /volume1",
        "Fail to move/extract hda1 and packages!!"}},
  };
  for (const Case &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, c.volumeKiB * 1024);
    if (c.decompress) {
      testbed::WriteFile(kPkg + "/hda1.tgz", std::string(300000, 'x'));
    } else {
      testbed::WriteFile(kPkg + "/hda1.tgz", std::string(8192, 'x'));
    }
    gUpdtSettings.isDecompress = c.decompress;
    testbed::LogCursor log;
    EXPECT_EQ(UPDTStagePayloads(), -1) << c.what;
    auto lines = log.TextsOf("updater_stage", c.lines.size());
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_TRUE(VolumeNames().empty()) << c.what;
    EXPECT_TRUE(fs::exists(kPkg + "/packages")) << c.what << ": the payloads stay";
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// The unpacked share is written once a second while xz runs; a package
// without a usable size keeps it at 0, which the caller never takes for a
// failure.
TEST_F(Staging, UnpackingReportsItsShare) {
  testbed::MountTmpfs(kVol, 1 << 20);
  gUpdtSettings.isDecompress = 1;
  fs::rename("/usr/bin/xz", "/usr/bin/xz.debian");
  testbed::WriteScript("/usr/bin/xz", "#!/bin/sh\ntruncate -s 50000K /dev/stdout\nsleep 2\n"
                                      "exit 1\n");
  for (auto [extractKiB, record] : {std::pair<int64_t, const char *>{100000, "C:35:      "},
                                    {-100000, "C:0:      "}}) {
    testbed::WriteFile(kPkg + "/hda1.tgz", "xz data");
    Sizes(extractKiB, 0, 0, 0);
    EXPECT_EQ(UPDTStagePayloads(), -1);
    EXPECT_EQ(Progress().substr(0, strlen(record)), record) << extractKiB;
  }
  fs::rename("/usr/bin/xz.debian", "/usr/bin/xz");
}

class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("/etc.defaults");
    fs::create_directories("/tmp/pgdata");
    fs::create_directories("/var/services");
    fs::remove("/var/services/pgsql");
    fs::create_directory_symlink("/tmp/pgdata", "/var/services/pgsql");
    for (const char *f : {"/tmp/pg.calls", "/tmp/pgdata/pgsql-32bit.sql", "/tmp/script.copy"}) {
      unlink(f);
    }
    Service("exit 0");
    testbed::WriteScript("/usr/bin/pg_dumpall",
                         "#!/bin/sh\necho \"$@\" >> /tmp/pg.calls\necho dump > \"$5\"\n");
  }
  // The service script records its calls and keeps a copy of the dump script.
  static void Service(const std::string &onStop) {
    testbed::WriteScript("/usr/zarn/etc.defaults/rc.sysv/S20pgsql.sh",
                         "#!/bin/sh\necho \"$1\" >> /tmp/pg.calls\ncp /tmp/.@DDPGDUMP.sh "
                         "/tmp/script.copy\n[ \"$1\" = stop ] && " + onStop + "\nexit 0\n");
  }
  static void Build(const char *build) {
    testbed::WriteFile("/etc.defaults/VERSION", std::string("buildnumber=\"") + build + "\"\n");
  }
};

TEST_F(Dump, OlderBuildsDumpEveryDatabase) {
  Build("5873");
  testbed::LogCursor log;
  UPDTDumpDatabase();
  EXPECT_EQ(testbed::ReadFile("/tmp/pg.calls"),
            "start\n-U postgres --disable-triggers -f /tmp/pgdata/pgsql-32bit.sql\nstop\n");
  EXPECT_EQ(testbed::ReadFile("/tmp/pgdata/pgsql-32bit.sql"), "dump\n");
  std::string script = testbed::ReadFile("/tmp/script.copy");
  EXPECT_EQ(script.size(), 431u);
  EXPECT_EQ(script.substr(0, 11), "#!/bin/sh \n");
  EXPECT_FALSE(fs::exists("/tmp/.@DDPGDUMP.sh"));
  EXPECT_TRUE(log.TextsOf("updater_pgdump").empty());
}

TEST_F(Dump, NewerBuildsOnlyLoseTheScriptAndFailuresAreLogged) {
  Build("5874");
  testbed::WriteFile("/tmp/.@DDPGDUMP.sh", "left over");
  UPDTDumpDatabase();
  EXPECT_FALSE(fs::exists("/tmp/.@DDPGDUMP.sh"));
  EXPECT_EQ(testbed::ReadFile("/tmp/pg.calls"), "<missing>");

  // A link planted at the script's path is replaced, never written through.
  Build("5000");
  Service("exit 3");
  testbed::WriteFile("/tmp/victim", "keep");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/.@DDPGDUMP.sh"), 0);
  testbed::LogCursor log;
  UPDTDumpDatabase();
  EXPECT_EQ(testbed::ReadFile("/tmp/victim"), "keep");
  auto lines = log.TextsOf("updater_pgdump", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("failed to dump database[0x", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Failed to dump pgsql database.");
  EXPECT_FALSE(fs::exists("/tmp/.@DDPGDUMP.sh"));
}

}  // namespace
