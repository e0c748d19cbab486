// Staging the payloads on a sized tmpfs volume with the real xz, and the
// database dump with stand-in service scripts and dump tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "kept_names.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater_moves.h"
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
  // A system archive of real xz data, with its line in the package's list.
  static void LayArchive(const std::string &content = "the system\n") {
    testbed::WriteFile("/tmp/system.tar", content);
    ASSERT_EQ(system(("xz -c /tmp/system.tar > " + kPkg + "/hda1.tgz").c_str()), 0);
    ListArchive();
  }
  static void ListArchive() {
    testbed::WriteFile(kPkg + "/checksum.zarn",
                       "1 2 zImage 3 4\n" + bootfix::EntryLine(kPkg, "hda1.tgz"));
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
    // The record of the moves stands until the update has ended.
    EXPECT_EQ(VolumeNames(),
              (std::vector<std::string>{"ZarnUpgrade.moved", c.staged, "ZarnUpgradeIndexdb.txz",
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
  EXPECT_EQ(VolumeNames(), (std::vector<std::string>{"ZarnUpgrade.moved", "ZarnUpgradeIndexdb.txz",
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
      {"full volume", 12, 0,
       {"Require 11270 KB > free space 12 KB", "Move hda1.tgz to ZarnUpgrade.tar.gz",
        "writing unequal bytes to file",
        "Failed to write checksum of /volume1/ZarnUpgrade.tar.gz under /volume1",
        "Fail to move/extract hda1 and packages!!"}},
      // No room for the archive beside the record of its move.
      {"volume too small for the archive", 8, 0,
       {"Require 11270 KB > free space 8 KB", "Move hda1.tgz to ZarnUpgrade.tar.gz",
        "UPDTExecute(/bin/mv -f /tmp/pkg/hda1.tgz /volume1/ZarnUpgrade.tar.gz) fail.",
        "Fail to move/extract hda1 and packages!!"}},
  };
  for (const Case &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, c.volumeKiB * 1024);
    testbed::WriteFile(kPkg + "/hda1.tgz", std::string(c.decompress ? 300000 : 8192, 'x'));
    ListArchive();
    gUpdtSettings.isDecompress = c.decompress;
    testbed::LogCursor log;
    EXPECT_EQ(UPDTStagePayloads(), -1) << c.what;
    auto lines = log.TextsOf("updater_stage", c.lines.size());
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_TRUE(VolumeNames().empty()) << c.what;
    EXPECT_TRUE(fs::exists(kPkg + "/packages")) << c.what << ": the payloads stay";
    EXPECT_EQ(testbed::ReadFile(kPkg + "/hda1.tgz").size(), c.decompress ? 300000u : 8192u)
        << c.what << ": the archive is back in the package";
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
    ListArchive();
    Sizes(extractKiB, 0, 0, 0);
    EXPECT_EQ(UPDTStagePayloads(), -1);
    EXPECT_EQ(Progress().substr(0, strlen(record)), record) << extractKiB;
  }
  fs::rename("/usr/bin/xz.debian", "/usr/bin/xz");
}

// A failure after staging (a rollback) gives the package back whatever was
// moved out of it, so that the update can be run again; what was made on
// the volume, such as an unpacked archive, goes.
TEST_F(Staging, AFailureLaterMovesThePayloadsBackIntoThePackage) {
  for (int decompress : {0, 1}) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    LayArchive();
    std::string archive = testbed::ReadFile(kPkg + "/hda1.tgz");
    gUpdtSettings.isDecompress = decompress;
    ASSERT_EQ(UPDTStagePayloads(), 0);
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(testbed::ReadFile(kPkg + "/hda1.tgz"), archive) << decompress;
    EXPECT_EQ(testbed::ReadFile(kPkg + "/packages/pkg.spk"), "a package") << decompress;
    EXPECT_EQ(testbed::ReadFile(kPkg + "/indexdb.txz"), "index") << decompress;
    EXPECT_EQ(VolumeNames(), std::vector<std::string>{"checksum.zarn"}) << decompress;
    // The retry stages the whole package again.
    ASSERT_EQ(UPDTStagePayloads(), 0) << decompress;
    EXPECT_EQ(VolumeNames().size(), 5u) << decompress << ": four payloads and the record";
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// A save of the record cut after the old record got its second link, and
// before the new one was renamed over it: the record has two names then,
// and the next run still reads it and gives every payload back.
TEST_F(Staging, ARecordWhoseSaveWasCutStillGivesThePayloadsBack) {
  testbed::MountTmpfs(kVol, 1 << 20);
  LayArchive();
  std::string archive = testbed::ReadFile(kPkg + "/hda1.tgz");
  ASSERT_EQ(UPDTStagePayloads(), 0);
  ASSERT_EQ(link((kVol + "/ZarnUpgrade.moved").c_str(), (kVol + "/.ZarnUpgrade.moved.keep").c_str()),
            0);
  testbed::WriteFile(kVol + "/.ZarnUpgrade.moved.tmp", "zarnmoved 1\n");
  UPDTRemoveUpgradeFiles();
  EXPECT_EQ(testbed::ReadFile(kPkg + "/hda1.tgz"), archive);
  EXPECT_EQ(testbed::ReadFile(kPkg + "/packages/pkg.spk"), "a package");
  EXPECT_EQ(testbed::ReadFile(kPkg + "/indexdb.txz"), "index");
  EXPECT_EQ(VolumeNames(), std::vector<std::string>{"checksum.zarn"});
  EXPECT_FALSE(fs::exists(kVol + "/.ZarnUpgrade.moved.keep"));
  umount2(kVol.c_str(), MNT_DETACH);
}

// The archive is staged only when it is the one the package's list names; a
// package whose list names an archive it lacks has lost it, and staging the
// rest would put a new kernel on the old system.
TEST_F(Staging, TheArchiveMustBeTheOneThePackageListNames) {
  struct Case {
    const char *what;
    bool listed, present, changed;
    std::string line;
  } cases[] = {
      {"not listed", false, true, false, "/tmp/pkg/hda1.tgz does not match its line in "
                                          "/tmp/pkg/checksum.zarn"},
      {"lost", true, false, false, "/tmp/pkg/hda1.tgz is listed in /tmp/pkg/checksum.zarn but "
                                   "missing"},
      {"another archive", true, true, true, "/tmp/pkg/hda1.tgz does not match its line in "
                                            "/tmp/pkg/checksum.zarn"},
  };
  for (const Case &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    LayArchive();
    if (!c.listed) testbed::WriteFile(kPkg + "/checksum.zarn", "1 2 hda1.tgz.old 3 4\n");
    if (!c.present) unlink((kPkg + "/hda1.tgz").c_str());
    if (c.changed) testbed::WriteFile(kPkg + "/hda1.tgz", "another system");
    testbed::LogCursor log;
    EXPECT_EQ(UPDTStagePayloads(), -1) << c.what;
    EXPECT_EQ(log.TextsOf("updater_stage", 2),
              (std::vector<std::string>{c.line, "Fail to move/extract hda1 and packages!!"}))
        << c.what;
    EXPECT_TRUE(VolumeNames().empty()) << c.what;
    EXPECT_TRUE(fs::exists(kPkg + "/packages")) << c.what;
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// Staged files of an earlier run are never mixed with this run's: those at
// the names this run writes leave them whole for their kept names, each
// with a line that says where (a finished run's payload may be its
// package's only copy); names this run does not write, and other files,
// stay.
TEST_F(Staging, StagingStartsWithoutTheStaleFilesItIsAboutToWrite) {
  testbed::MountTmpfs(kVol, 1 << 20);
  LayArchive();
  testbed::WriteFile(kVol + "/ZarnUpgrade.tar", "an older unpacked system");
  fs::create_directories(kVol + "/ZarnUpgradePackages");
  testbed::WriteFile(kVol + "/ZarnUpgradePackages/old.spk", "an older package");
  testbed::WriteFile(kVol + "/ZarnUpgradeZarnhdpackImg.txz", "not in this package");
  testbed::WriteFile(kVol + "/keep.txt", "the user's");
  testbed::LogCursor log;
  ASSERT_EQ(UPDTStagePayloads(), 0);
  EXPECT_EQ(VolumeNames(),
            (std::vector<std::string>{"ZarnUpgrade.moved", "ZarnUpgrade.tar.gz",
                                      "ZarnUpgrade.tar.kept", "ZarnUpgradeIndexdb.txz",
                                      "ZarnUpgradePackages", "ZarnUpgradePackages.kept",
                                      "ZarnUpgradeZarnhdpackImg.txz", "checksum.zarn",
                                      "keep.txt"}));
  std::vector<std::string> packages;
  for (const auto &e : fs::directory_iterator(kVol + "/ZarnUpgradePackages")) {
    packages.push_back(e.path().filename());
  }
  EXPECT_EQ(packages, std::vector<std::string>{"pkg.spk"});
  EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgrade.tar.kept"), "an older unpacked system");
  EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgradePackages.kept/old.spk"), "an older package");
  for (const char *name : {"ZarnUpgrade.tar", "ZarnUpgradePackages"}) {
    const std::string at = kVol + "/" + name;
    EXPECT_EQ(bootfix::Logged(log, "kept " + at + " as " + at + ".kept: this run did not stage it"),
              1u)
        << name;
  }
}

// Every entry below dir, by its path relative to dir, sorted.
std::vector<std::string> TreeOf(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void ChownTree(const std::string &dir, uid_t uid) {
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
  ASSERT_EQ(lchown(dir.c_str(), uid, uid), 0) << dir;
}

constexpr uid_t kOwner = 1000, kNobody = 65534;

// A folder at the staged packages' name may be a finished run's payload,
// the only copy of a package that a rename staged: whoever owns it, whatever
// the volume's mode and whatever it holds, it is set aside whole as
// "<name>.kept", never walked or emptied, and the log says where. A stale
// temporary of the copy across file systems (a cut copy's) is removed where
// nobody but root can have put it there, as its owner's, whoever that is:
// root's and the owner's entries go, whatever their modes, and only what a
// third user put in it goes aside, with the folders leading to it. Where
// another account may rename in the volume, any folder of root's (its lost
// files, say) could have been renamed to that name: it is moved aside
// whole, as is a folder of theirs, never walked or emptied.
TEST_F(Staging, AStaleFolderIsKeptWholeAndAStaleCopyGoesOnlyWhereNobodyElseCanHavePutIt) {
  const std::string staged = kVol + "/ZarnUpgradePackages";
  const std::vector<std::string> whole{"lost", "lost/#42"};
  const struct {
    const char *what;
    mode_t volume;
    uid_t owner;  // of the stale folder; nobody makes theirs themselves
    mode_t mode;  // of the stale folder
    bool third;   // a third user's file in a folder of it open to all
    std::vector<std::string> aside;  // what of a stale copy goes aside; nothing when empty
  } cases[] = {
      {"root's, in a volume only root may write", 0755, 0, 0755, false, {}},
      {"root's, open to its group, in a volume only root may write", 0755, 0, 0775, false, {}},
      {"a package owner's, in a volume only root may write", 0755, kOwner, 0755, false, {}},
      {"a package owner's with a third user's file", 0755, kOwner, 0755, true,
       {"shared", "shared/theirs.spk"}},
      {"root's, in a volume open to all with the sticky bit", 01777, 0, 0755, false, {}},
      {"root's, in a volume anyone may rename in", 0777, 0, 0755, false, whole},
      {"theirs, in a volume open to all with the sticky bit", 01777, kNobody, 0755, false, whole},
  };
  for (const auto &c : cases) {
    for (const std::string &stale : {staged, kVol + "/.ZarnUpgradePackages.tmp"}) {
      const bool copy = stale != staged;
      const std::string what = std::string(c.what) + (copy ? ", a stale copy" : ", staged");
      SetUp();
      testbed::MountTmpfs(kVol, 1 << 20);
      ASSERT_EQ(chmod(kVol.c_str(), c.volume), 0) << what;
      auto lay = [&] {
        fs::create_directories(stale + "/lost");
        testbed::WriteFile(stale + "/lost/#42", "a lost file");
        if (c.third) fs::create_directories(stale + "/shared");
        return 0;
      };
      ASSERT_EQ(c.owner == kNobody ? testbed::RunAsNobody(lay) : lay(), 0) << what;
      if (c.owner == kOwner) ChownTree(stale, kOwner);
      ASSERT_EQ(chmod(stale.c_str(), c.mode), 0) << what;
      if (c.third) {
        ASSERT_EQ(chmod((stale + "/shared").c_str(), 0777), 0);
        ASSERT_EQ(testbed::RunAsNobody([&] {
                    testbed::WriteFile(stale + "/shared/theirs.spk", "a third user's");
                    return 0;
                  }),
                  0);
      }
      const std::vector<std::string> laid = TreeOf(stale);
      testbed::LogCursor log;
      ASSERT_EQ(UPDTStagePayloads(), 0) << what;
      EXPECT_EQ(TreeOf(staged), std::vector<std::string>{"pkg.spk"}) << what;
      std::vector<std::string> aside;
      for (const auto &e : fs::directory_iterator(kVol)) {
        if (e.path().filename().string().find(".untrusted") != std::string::npos) {
          aside.push_back(e.path().string());
        }
      }
      EXPECT_EQ(fs::exists(staged + ".kept"), !copy) << what;
      if (!copy) {
        EXPECT_EQ(TreeOf(staged + ".kept"), laid) << what;
        EXPECT_EQ(bootfix::Logged(log, "kept " + staged + " as " + staged +
                                           ".kept: this run did not stage it"),
                  1u)
            << what;
      }
      const std::vector<std::string> wantAside = copy ? c.aside : std::vector<std::string>{};
      ASSERT_EQ(aside.size(), wantAside.empty() ? 0u : 1u) << what;
      if (!wantAside.empty()) {
        EXPECT_EQ(aside[0].rfind(stale + ".untrusted.", 0), 0u) << what << ": " << aside[0];
        EXPECT_EQ(TreeOf(aside[0]), wantAside) << what;
      }
      EXPECT_EQ(bootfix::Logged(log, "left " + stale + "/shared/theirs.spk: not root's or its owner's",
                                0),
                copy && c.third ? 1u : 0u)
          << what;
      umount2(kVol.c_str(), MNT_DETACH);
    }
  }
}

// A finished run of package A staged A's packages by a rename (its folder
// lies on the volume), and the next boot has not come: under its staged
// name lies A's only copy, its builder's. A run of package B, with packages
// of its own, never deletes it, whether B stages, fails after its staging
// (a rollback) or before it: while B's stand, A's packages wait whole under
// the kept name, with one line that says where; a B that fails leaves them,
// or puts them back, on their staged name. Where A's record of the
// moves stands and cannot be read (a cut run's, its owner field mangled),
// that is logged once in the run, and the record leaves its name whole too.
TEST_F(Staging, APayloadThisRunDidNotStageIsNeverDeleted) {
  const std::string pkgA = kVol + "/pkgA", staged = kVol + "/ZarnUpgradePackages";
  const struct {
    const char *what;
    bool unreadable;  // A's record stands with an owner field no run can read
    bool bLosesArchive;  // B lists an archive it lacks: B fails before staging
    bool bRollsBack;  // B fails after its staging
  } cases[] = {
      {"B stages its own", false, false, false},
      {"B rolls back", false, false, true},
      {"B fails before staging", false, true, false},
      {"A's record cannot be read", true, false, true},
  };
  for (const auto &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    fs::create_directories(pkgA + "/packages");
    testbed::WriteFile(pkgA + "/packages/a.spk", "A's package");
    ChownTree(pkgA + "/packages", kOwner);
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", pkgA.c_str());
    ASSERT_EQ(chdir(pkgA.c_str()), 0);
    ASSERT_EQ(UPDTStagePayloads(), 0) << c.what;
    const std::string record = kVol + "/ZarnUpgrade.moved";
    std::string mangled = testbed::ReadFile(record);
    if (c.unreadable) {
      mangled.replace(mangled.find(" 1000\n"), 5, " 1O00");
      testbed::WriteFile(record, mangled);
    } else {
      UPDTMovesDone();
    }
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", kPkg.c_str());
    ASSERT_EQ(chdir(kPkg.c_str()), 0);
    if (c.bLosesArchive) {
      LayArchive();
      ASSERT_EQ(unlink((kPkg + "/hda1.tgz").c_str()), 0);
    }
    testbed::LogCursor log;
    EXPECT_EQ(UPDTStagePayloads(), c.bLosesArchive ? -1 : 0) << c.what;
    if (c.bRollsBack) UPDTRemoveUpgradeFiles();
    // A's payload is set aside while B's stands, and back on its name when
    // B fails: the boot partition B's rollback restores is A's.
    const bool bStaged = !c.bLosesArchive && !c.bRollsBack;
    const std::string kept = staged + ".kept";
    EXPECT_EQ(testbed::ReadFile((bStaged ? kept : staged) + "/a.spk"), "A's package") << c.what;
    struct stat st {};
    EXPECT_EQ(lstat((bStaged ? kept : staged).c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_uid, kOwner) << c.what;
    EXPECT_EQ(bStaged, fs::exists(kept)) << c.what;
    EXPECT_EQ(testbed::ReadFile((bStaged ? staged : kPkg + "/packages") + "/pkg.spk"), "a package")
        << c.what;
    EXPECT_EQ(bootfix::Logged(log, "kept " + staged + " as " + kept + ": this run did not stage it"),
              c.bLosesArchive ? 0u : 1u)
        << c.what;
    EXPECT_EQ(bootfix::Logged(log, "put " + kept + " back as " + staged), c.bRollsBack ? 1u : 0u)
        << c.what;
    EXPECT_EQ(bootfix::Logged(log, "ZarnUpgrade.moved is not whole; ignored", 0),
              c.unreadable ? 1u : 0u)
        << c.what;
    if (c.unreadable) {
      EXPECT_EQ(bootfix::Logged(log, record + " is not whole; ignored, and kept as " + record +
                                         ".kept"),
                1u);
      EXPECT_EQ(testbed::ReadFile(record + ".kept"), mangled);
    }
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// A package root unpacked is root's; its folders may be open to their group
// or to all, and its files may have more than one name. Moved across file
// systems, staging leaves nothing of it in the package, and a rollback
// nothing of it on the volume, as renames leave nothing.
TEST_F(Staging, ARootPackagesTreeMovedAcrossFileSystemsLeavesNothingBehind) {
  const std::string p = kPkg + "/packages";
  const struct {
    const char *what;
    std::function<int()> lay;
  } cases[] = {
      {"packages open to its group", [&] { return chmod(p.c_str(), 0775); }},
      {"a folder in it open to all", [&] {
         fs::create_directories(p + "/sub");
         testbed::WriteFile(p + "/sub/deep.spk", "deeper");
         return chmod((p + "/sub").c_str(), 0777);
       }},
      {"a file with a second name", [&] {
         fs::create_directories(p + "/sub");
         return link((p + "/pkg.spk").c_str(), (p + "/sub/same.spk").c_str());
       }},
  };
  for (const auto &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    ASSERT_EQ(c.lay(), 0) << c.what;
    const std::vector<std::string> tree = TreeOf(p);
    ASSERT_EQ(UPDTStagePayloads(), 0) << c.what;
    EXPECT_EQ(TreeOf(kVol + "/ZarnUpgradePackages"), tree) << c.what;
    EXPECT_FALSE(fs::exists(p)) << c.what;
    EXPECT_EQ(testbed::CountEntriesWithPrefix(kPkg, ".packages"), 0) << c.what;
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(TreeOf(p), tree) << c.what;
    EXPECT_EQ(testbed::CountEntriesWithPrefix(kPkg, ".packages"), 0) << c.what;
    EXPECT_EQ(VolumeNames(), std::vector<std::string>{}) << c.what;
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// After a cut, the record names the packages folder as staged, but what
// stands at its staged name is a local user's tree, with a third user's
// files in it. Whether the package lies on the volume's file system or on
// another, it is not the payload: it leaves the staged name whole, nothing
// in it is copied into the package or removed.
TEST_F(Staging, AUsersTreeAtAStagedNameIsNeverTakenForThePayload) {
  const std::string staged = kVol + "/ZarnUpgradePackages";
  for (const std::string &pkg : {kPkg, kVol + "/pkg"}) {
    testbed::MountTmpfs(kVol, 1 << 20);
    fs::remove_all(kPkg + "/packages");
    fs::create_directories(pkg);
    testbed::WriteFile(kVol + "/ZarnUpgrade.moved",
                       "zarnmoved 1\n" + pkg + "\npackages ZarnUpgradePackages\nend\n");
    ASSERT_EQ(testbed::RunAsNobody([&] {
                if (mkdir(staged.c_str(), 0777) != 0 || mkdir((staged + "/shared").c_str(), 0777) != 0 ||
                    chmod((staged + "/shared").c_str(), 0777) != 0) {
                  return 1;
                }
                testbed::WriteFile(staged + "/theirs.spk", "theirs");
                return 0;
              }),
              0);
    ASSERT_EQ(testbed::RunAs(1000, [&] {
                testbed::WriteFile(staged + "/shared/third.spk", "a third user's");
                return 0;
              }),
              0);
    testbed::LogCursor log;
    EXPECT_EQ(UPDTMovesUndo(), 0) << pkg;
    EXPECT_FALSE(fs::exists(pkg + "/packages")) << pkg;
    EXPECT_FALSE(fs::exists(staged)) << pkg;
    int whole = 0;
    for (const auto &e : fs::directory_iterator(kVol)) {
      const std::string dir = e.path().string();
      if (e.path().filename().string().rfind("ZarnUpgradePackages.untrusted", 0) == 0 &&
          testbed::ReadFile(dir + "/theirs.spk") == "theirs" &&
          testbed::ReadFile(dir + "/shared/third.spk") == "a third user's") {
        ++whole;
      }
    }
    EXPECT_EQ(whole, 1) << pkg;
    EXPECT_EQ(bootfix::Logged(log, "moved " + staged + " aside to " + staged +
                                       ".untrusted: not what the run staged"),
              1u)
        << pkg;
    EXPECT_FALSE(fs::exists(kVol + "/ZarnUpgrade.moved")) << pkg;
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// A package root unpacked keeps the owner of the user who built it. Staging
// records that owner for such a payload (none for root's, as an older
// record reads), and the move back after a cut takes what is that owner's;
// a record of an older run, without the owner, keeps the rule that the
// payload is root's or the package folder owner's. Anything else at the
// staged name is still moved aside whole.
TEST_F(Staging, APayloadGoesBackAsItsRecordedOwnersAfterACut) {
  testbed::MountTmpfs(kVol, 1 << 20);
  ChownTree(kPkg + "/packages", kOwner);
  ASSERT_EQ(UPDTStagePayloads(), 0);  // and cut: the record stands
  EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgrade.moved"),
            "zarnmoved 1\n" + kPkg + "\npackages ZarnUpgradePackages 1000\n"
                                     "indexdb.txz ZarnUpgradeIndexdb.txz\nend\n");
  EXPECT_EQ(UPDTMovesUndo(), 0);
  EXPECT_EQ(TreeOf(kPkg + "/packages"), std::vector<std::string>{"pkg.spk"});
  EXPECT_EQ(VolumeNames(), std::vector<std::string>{});
  umount2(kVol.c_str(), MNT_DETACH);

  const std::string staged = kVol + "/ZarnUpgradePackages";
  const struct {
    const char *what;
    std::string line;  // of the record
    uid_t package;     // owner of the package folder
    bool back;
  } cases[] = {
      {"an older record, the package owner's", "packages ZarnUpgradePackages", kOwner, true},
      {"an older record, another user's", "packages ZarnUpgradePackages", 0, false},
      {"its owner recorded", "packages ZarnUpgradePackages 1000", 0, true},
      {"another owner recorded", "packages ZarnUpgradePackages 1001", kOwner, false},
  };
  for (const auto &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    fs::remove_all(kPkg + "/packages");
    ASSERT_EQ(chown(kPkg.c_str(), c.package, c.package), 0) << c.what;
    fs::create_directories(staged);
    testbed::WriteFile(staged + "/pkg.spk", "the payload");
    ChownTree(staged, kOwner);
    testbed::WriteFile(kVol + "/ZarnUpgrade.moved",
                       "zarnmoved 1\n" + kPkg + "\n" + c.line + "\nend\n");
    EXPECT_EQ(UPDTMovesUndo(), 0) << c.what;
    EXPECT_EQ(testbed::ReadFile(kPkg + "/packages/pkg.spk"),
              c.back ? "the payload" : "<missing>")
        << c.what;
    EXPECT_EQ(testbed::CountEntriesWithPrefix(kVol, "ZarnUpgradePackages.untrusted"), c.back ? 0 : 1)
        << c.what;
    EXPECT_FALSE(fs::exists(staged)) << c.what;
    EXPECT_FALSE(fs::exists(kVol + "/ZarnUpgrade.moved")) << c.what;
    umount2(kVol.c_str(), MNT_DETACH);
  }
  ASSERT_EQ(chown(kPkg.c_str(), 0, 0), 0);
}

// The package holds a FIFO at a payload's name (its owner may put anything
// there): moved across file systems, it is opened without waiting for a
// writer and refused, and the staging goes on. The child's alarm only
// bounds a run that would wait for ever.
TEST_F(Staging, AFifoAtAPayloadsNameHoldsNothingUp) {
  testbed::MountTmpfs(kVol, 1 << 20);
  ASSERT_EQ(unlink((kPkg + "/indexdb.txz").c_str()), 0);
  ASSERT_EQ(mkfifo((kPkg + "/indexdb.txz").c_str(), 0666), 0);
  EXPECT_EQ(testbed::RunInChild([] {
              alarm(30);
              return UPDTStagePayloads() == 0 ? 0 : 1;
            }),
            0);
  struct stat st;
  ASSERT_EQ(lstat((kPkg + "/indexdb.txz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(kVol + "/ZarnUpgradeIndexdb.txz"));
  EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgradePackages/pkg.spk"), "a package");
  umount2(kVol.c_str(), MNT_DETACH);
}

// What a rename keeps of one entry, taken without following a link and
// without reading it (a read moves the access time).
struct Kept {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // type, set-id and sticky bits included
  dev_t rdev;
  struct timespec atime, mtime;
  bool operator==(const Kept &o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && rdev == o.rdev &&
           atime.tv_sec == o.atime.tv_sec && atime.tv_nsec == o.atime.tv_nsec &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::ostream &operator<<(std::ostream &os, const Kept &k) {
  return os << k.uid << ":" << k.gid << " " << std::oct << k.mode << std::dec << " rdev " << k.rdev
            << " a" << k.atime.tv_sec << "." << k.atime.tv_nsec << " m" << k.mtime.tv_sec << "."
            << k.mtime.tv_nsec;
}

Kept KeptOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return Kept{st.st_uid, st.st_gid, st.st_mode, st.st_rdev, st.st_atim, st.st_mtim};
}

// Across two file systems root copies a payload through descriptors, and
// the copy keeps what a rename keeps, in both directions: owner and group,
// mode with its set-id bits, times, hard links within the folder, FIFOs,
// device nodes and links as such. The package gives up the payload whole;
// a failed update copies it back, and the package's owner can then remove
// the whole package.
TEST_F(Staging, APayloadMovedAcrossFileSystemsKeepsWhatARenameKeeps) {
  testbed::MountTmpfs(kVol, 1 << 20);
  struct stat pkg, vol;
  ASSERT_EQ(stat(kPkg.c_str(), &pkg), 0);
  ASSERT_EQ(stat(kVol.c_str(), &vol), 0);
  ASSERT_NE(pkg.st_dev, vol.st_dev);
  const std::string p = kPkg + "/packages/";
  fs::create_directories(p + "sub");
  testbed::WriteFile(p + "sub/deep.spk", "deeper");
  testbed::WriteFile(p + "setid.bin", "runs as its owner");
  ASSERT_EQ(link((p + "pkg.spk").c_str(), (p + "sub/same.spk").c_str()), 0);
  ASSERT_EQ(mkfifo((p + "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod((p + "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(symlink("pkg.spk", (p + "link").c_str()), 0);
  // Name in the package, its mode and group; the owner is the package's.
  // Folders come after their entries, so that their times stay as set.
  struct Entry {
    const char *name;
    mode_t mode;
    gid_t gid;
  } entries[] = {
      {"packages/pkg.spk", 0664, 100},      {"packages/setid.bin", 06755, kOwner},
      {"packages/sub/deep.spk", 0600, kOwner}, {"packages/sub/same.spk", 0664, 100},
      {"packages/fifo", 0640, kOwner},       {"packages/null", 0660, kOwner},
      {"packages/link", 0777, kOwner},       {"indexdb.txz", 0640, 100},
      {"packages/sub", 0750, kOwner},        {"packages", 02775, 100},
  };
  std::vector<std::pair<std::string, Kept>> before;
  long second = 1000000000;
  for (const Entry &e : entries) {
    const std::string path = kPkg + "/" + e.name;
    ASSERT_EQ(lchown(path.c_str(), kOwner, e.gid), 0) << path;
    if (!fs::is_symlink(path)) {
      ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << path;
    }
    struct timespec times[2] = {{second, 123456789}, {second + 7, 987654321}};
    second += 86400;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  ASSERT_EQ(chown(kPkg.c_str(), kOwner, kOwner), 0);
  for (const Entry &e : entries) before.emplace_back(e.name, KeptOf(kPkg + "/" + e.name));
  auto staged = [](const std::string &name) {
    if (name.rfind("packages", 0) == 0) return kVol + "/ZarnUpgradePackages" + name.substr(8);
    return kVol + "/ZarnUpgradeIndexdb.txz";
  };
  auto sameInode = [](const std::string &dir) {
    struct stat a, b;
    return lstat((dir + "/pkg.spk").c_str(), &a) == 0 &&
           lstat((dir + "/sub/same.spk").c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_nlink == 2;
  };

  ASSERT_EQ(UPDTStagePayloads(), 0);
  for (const auto &[name, kept] : before) EXPECT_EQ(KeptOf(staged(name)), kept) << name;
  EXPECT_TRUE(sameInode(kVol + "/ZarnUpgradePackages"));
  EXPECT_FALSE(fs::exists(kPkg + "/packages"));
  EXPECT_EQ(testbed::CountEntriesWithPrefix(kPkg, ".packages"), 0);
  EXPECT_EQ(testbed::CountEntriesWithPrefix(kVol, ".ZarnUpgrade"), 0);

  UPDTRemoveUpgradeFiles();
  for (const auto &[name, kept] : before) EXPECT_EQ(KeptOf(kPkg + "/" + name), kept) << name;
  EXPECT_TRUE(sameInode(kPkg + "/packages"));
  EXPECT_EQ(testbed::ReadFile(kPkg + "/packages/sub/deep.spk"), "deeper");
  EXPECT_EQ(testbed::ReadFile(kPkg + "/packages/pkg.spk"), "a package");
  EXPECT_EQ(fs::read_symlink(kPkg + "/packages/link"), "pkg.spk");
  EXPECT_EQ(testbed::ReadFile(kPkg + "/indexdb.txz"), "index");
  EXPECT_EQ(VolumeNames(), std::vector<std::string>{});
  EXPECT_EQ(testbed::RunAs(kOwner, [&] {
              std::error_code err;
              fs::remove_all(kPkg, err);
              return err || fs::exists(kPkg) ? 1 : 0;
            }),
            0);
  umount2(kVol.c_str(), MNT_DETACH);
}

// The package's owner lets a third user write into a folder of the payload:
// once the payload is copied across file systems, root removes of the
// package's side what its owner could remove, before and after the third
// user's file, and steps over that file, which stays under the aside name
// with the folder that holds it; the log names it.
TEST_F(Staging, APayloadLeftAcrossFileSystemsKeepsOnlyAThirdUsersFile) {
  testbed::MountTmpfs(kVol, 1 << 20);
  const std::string shared = kPkg + "/packages/shared";
  fs::create_directories(shared);
  testbed::WriteFile(shared + "/a.spk", "the owner's, made first");
  ChownTree(kPkg + "/packages", kOwner);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(testbed::RunAsNobody([&] {
              testbed::WriteFile(shared + "/theirs.spk", "a third user's");
              return 0;
            }),
            0);
  ASSERT_EQ(testbed::RunAs(kOwner, [&] {
              testbed::WriteFile(shared + "/z.spk", "the owner's, made last");
              return 0;
            }),
            0);
  testbed::LogCursor log;
  ASSERT_EQ(UPDTStagePayloads(), 0);
  EXPECT_EQ(TreeOf(kVol + "/ZarnUpgradePackages"),
            (std::vector<std::string>{"pkg.spk", "shared", "shared/a.spk", "shared/theirs.spk",
                                      "shared/z.spk"}));
  EXPECT_FALSE(fs::exists(kPkg + "/packages"));
  EXPECT_EQ(TreeOf(kPkg + "/.packages.moved"),
            (std::vector<std::string>{"shared", "shared/theirs.spk"}));
  EXPECT_EQ(testbed::ReadFile(kPkg + "/.packages.moved/shared/theirs.spk"), "a third user's");
  EXPECT_EQ(bootfix::Logged(log, "left " + kPkg + "/.packages.moved/shared/theirs.spk: not root's "
                                 "or its owner's"),
            1u);
  EXPECT_EQ(bootfix::Logged(log, "left " + kPkg + "/packages as " + kPkg +
                                     "/.packages.moved: not all of it is root's or its owner's"),
            1u);
  umount2(kVol.c_str(), MNT_DETACH);
}

// Folder names reach the tools as arguments of their own: a name that a
// shell would read as a second command is only a name.
TEST_F(Staging, AFolderNameIsNeverReadAsACommand) {
  const std::string pkg = "/tmp/p;touch /tmp/owned;";
  for (int decompress : {0, 1}) {
    SetUp();
    unlink("/tmp/owned");
    testbed::MountTmpfs(kVol, 1 << 20);
    LayArchive();
    fs::remove_all(pkg);
    fs::create_directories(pkg);
    ASSERT_EQ(system(("cp -a " + kPkg + "/. '" + pkg + "'").c_str()), 0);
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", pkg.c_str());
    gUpdtSettings.isDecompress = decompress;
    EXPECT_EQ(UPDTStagePayloads(), 0) << decompress;
    EXPECT_FALSE(fs::exists("/tmp/owned")) << decompress;
    EXPECT_TRUE(fs::exists(kVol + "/ZarnUpgradePackages")) << decompress;
    EXPECT_TRUE(fs::exists(kVol + (decompress ? "/ZarnUpgrade.tar" : "/ZarnUpgrade.tar.gz")));
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// A stand-in for a package folder that stands but cannot take anything
// back: read-only where it is.
struct ReadOnlyFolder {
  std::string dir;
  explicit ReadOnlyFolder(const std::string &d) : dir(d) {
    EXPECT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  }
  void Mend() { umount2(dir.c_str(), MNT_DETACH); }
  ~ReadOnlyFolder() { Mend(); }
};

// A run of package A moved its payloads onto the tight volume and was cut;
// this run is of package B. A record that A can no longer take back lets
// go of A's payloads under names no boot step installs, and B stages,
// whatever stands at those names.
TEST_F(Staging, AnotherPackagesRecordNeverStopsStaging) {
  const std::string other = "/tmp/pkgA";
  struct Case {
    const char *what;
    std::function<void()> breakIt;
    std::string reason;
    kept_names::At atKept;
  } cases[] = {
      {"its folder is gone", [&] { fs::remove_all(other); }, "is gone", kept_names::At::kNothing},
      {"its folder cannot take them back", [] {}, "cannot take it back", kept_names::At::kNothing},
      // A copy kept earlier is another package's: never written over.
      {"its folder is gone, an earlier copy kept", [&] { fs::remove_all(other); }, "is gone",
       kept_names::At::kRootsEarlierCopy},
      {"its folder is gone, the user's files at the kept names", [&] { fs::remove_all(other); },
       "is gone", kept_names::At::kUserFiles},
      {"its folder is gone, the user's link at the kept name", [&] { fs::remove_all(other); },
       "is gone", kept_names::At::kUserLink},
  };
  for (const Case &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    ASSERT_EQ(chmod(kVol.c_str(), 01777), 0);
    LayArchive("the system of A\n");
    fs::remove_all(other);
    ASSERT_EQ(system(("cp -a " + kPkg + " " + other).c_str()), 0);
    std::string archiveA = testbed::ReadFile(other + "/hda1.tgz");
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", other.c_str());
    ASSERT_EQ(chdir(other.c_str()), 0);
    ASSERT_EQ(UPDTStagePayloads(), 0) << c.what;  // and cut: the record stands
    ASSERT_EQ(chdir("/"), 0);
    c.breakIt();
    std::unique_ptr<ReadOnlyFolder> readOnly;
    if (fs::exists(other)) readOnly = std::make_unique<ReadOnlyFolder>(other);
    kept_names::Lay(c.atKept);
    const std::vector<std::string> before = VolumeNames();

    LayArchive("the system of B\n");
    std::string archiveB = testbed::ReadFile(kPkg + "/hda1.tgz");
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", kPkg.c_str());
    ASSERT_EQ(chdir(kPkg.c_str()), 0);
    testbed::LogCursor log;
    EXPECT_EQ(UPDTStagePayloads(), 0) << c.what;
    const std::string keptArchive = kept_names::Added(before, VolumeNames());
    if (c.atKept == kept_names::At::kNothing) {
      EXPECT_EQ(keptArchive, "ZarnUpgrade.tar.gz.kept") << c.what;
    } else {
      EXPECT_TRUE(kept_names::IsRandom(keptArchive)) << c.what << ": " << keptArchive;
    }
    std::vector<std::string> names = before;
    names.insert(names.end(), {keptArchive, "ZarnUpgradeIndexdb.txz.kept", "ZarnUpgradePackages.kept"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(VolumeNames(), names) << c.what;
    EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgrade.tar.gz"), archiveB) << c.what;
    EXPECT_EQ(testbed::ReadFile(kVol + "/" + keptArchive), archiveA) << c.what;
    kept_names::ExpectAsLaid(c.atKept, c.what);
    EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgradePackages.kept/pkg.spk"), "a package");
    EXPECT_EQ(testbed::ReadFile(kVol + "/ZarnUpgrade.moved").find(other), std::string::npos)
        << c.what << ": the record is B's alone";
    EXPECT_EQ(bootfix::Logged(log, "kept /volume1/ZarnUpgrade.tar.gz as /volume1/" +
                                       keptArchive + ": /tmp/pkgA " + c.reason +
                                       ", and it may be that package's only copy"),
              1u)
        << c.what;
    readOnly.reset();
    fs::remove_all(other);
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// On a volume anyone may write, whatever the local user puts at the names
// of the record of the moves (the record, its temporary, the second link
// of the old one) neither blocks staging nor steers it: a folder of theirs
// is moved aside whole, a link is never followed, and the record is root's.
TEST_F(Staging, WhatTheLocalUserPutsAtTheRecordsNamesBlocksNoStaging) {
  const struct {
    const char *name;
    bool folder;  // else a link to a file of root's
  } cases[] = {
      {".ZarnUpgrade.moved.tmp", true},
      {".ZarnUpgrade.moved.keep", true},
      {"ZarnUpgrade.moved", true},
      {".ZarnUpgrade.moved.tmp", false},
      {"ZarnUpgrade.moved", false},
  };
  for (const auto &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    ASSERT_EQ(chmod(kVol.c_str(), 01777), 0);
    LayArchive();
    testbed::WriteFile("/tmp/root-only", "root's");
    const std::string at = kVol + "/" + c.name;
    ASSERT_EQ(testbed::RunAsNobody([&] {
                if (!c.folder) return symlink("/tmp/root-only", at.c_str());
                if (mkdir(at.c_str(), 0777) != 0) return 1;
                testbed::WriteFile(at + "/mine", "theirs");
                return 0;
              }),
              0)
        << c.name;
    const std::string what = std::string(c.folder ? "their folder at " : "their link at ") + c.name;
    EXPECT_EQ(UPDTStagePayloads(), 0) << what;
    std::vector<std::string> names = VolumeNames(), aside;
    for (const std::string &name : names) {
      if (name.find(".untrusted.") != std::string::npos) aside.push_back(name);
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &n) { return n.find(".untrusted.") != std::string::npos; }),
                names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ZarnUpgrade.moved", "ZarnUpgrade.tar.gz",
                                               "ZarnUpgradeIndexdb.txz", "ZarnUpgradePackages",
                                               "checksum.zarn"}))
        << what;
    struct stat st;
    ASSERT_EQ(lstat((kVol + "/ZarnUpgrade.moved").c_str(), &st), 0) << what;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) << what;
    EXPECT_NE(testbed::ReadFile(kVol + "/ZarnUpgrade.moved").find("indexdb.txz ZarnUpgradeIndexdb.txz\n"),
              std::string::npos)
        << what;
    EXPECT_EQ(testbed::ReadFile("/tmp/root-only"), "root's") << what;
    if (c.folder) {
      ASSERT_EQ(aside.size(), 1u) << what;
      EXPECT_EQ(testbed::ReadFile(kVol + "/" + aside[0] + "/mine"), "theirs") << what;
    }
    umount2(kVol.c_str(), MNT_DETACH);
  }
}

// After a rollback nothing stays under a name that the next boot installs:
// a payload goes back into its package, or, where it cannot, beside its
// staged name, and the log says where.
TEST_F(Staging, ARollbackLeavesNothingUnderAStagedName) {
  const std::vector<std::string> kept{"ZarnUpgrade.tar.gz.kept", "ZarnUpgradeIndexdb.txz.kept",
                                      "ZarnUpgradePackages.kept", "checksum.zarn"};
  std::unique_ptr<ReadOnlyFolder> readOnly;
  struct Case {
    const char *what;
    std::function<void()> prepare, breakIt;
    std::vector<std::string> volume;
    bool archiveInPackage;
    std::string line;
  } cases[] = {
      {"the package folder is gone", [] {}, [] {
         ASSERT_EQ(chdir("/"), 0);
         fs::remove_all(kPkg);
       }, kept, false,
       "kept /volume1/ZarnUpgrade.tar.gz as /volume1/ZarnUpgrade.tar.gz.kept: /tmp/pkg is gone, "
       "and it may be that package's only copy"},
      // The record names them where they lie, for the next run to move back.
      {"the package folder cannot take them back", [] {},
       [&] { readOnly = std::make_unique<ReadOnlyFolder>(kPkg); },
       {"ZarnUpgrade.moved", kept[0], kept[1], kept[2], kept[3]}, false,
       "kept /volume1/ZarnUpgrade.tar.gz as /volume1/ZarnUpgrade.tar.gz.kept until it can go "
       "back to /tmp/pkg/hda1.tgz"},
      // An archive that no record names (an older run's, or a lost record).
      {"no record, the package's archive", [] {
         fs::remove_all(kPkg + "/packages");
         fs::remove(kPkg + "/indexdb.txz");
       }, [] { fs::remove(kVol + "/ZarnUpgrade.moved"); },
       {"checksum.zarn"}, true,
       "moved /volume1/ZarnUpgrade.tar.gz back to /tmp/pkg/hda1.tgz"},
      {"no record, another archive", [] {
         fs::remove_all(kPkg + "/packages");
         fs::remove(kPkg + "/indexdb.txz");
       }, [] {
         fs::remove(kVol + "/ZarnUpgrade.moved");
         testbed::WriteFile(kVol + "/ZarnUpgrade.tar.gz", "another system");
       }, {"ZarnUpgrade.tar.gz.kept", "checksum.zarn"}, false,
       "kept /volume1/ZarnUpgrade.tar.gz as /volume1/ZarnUpgrade.tar.gz.kept: it may be the "
       "package's only copy"},
  };
  for (const Case &c : cases) {
    SetUp();
    testbed::MountTmpfs(kVol, 1 << 20);
    LayArchive();
    c.prepare();
    std::string archive = testbed::ReadFile(kPkg + "/hda1.tgz");
    ASSERT_EQ(UPDTStagePayloads(), 0) << c.what;
    c.breakIt();
    std::string staged = testbed::ReadFile(kVol + "/ZarnUpgrade.tar.gz");
    testbed::LogCursor log;
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(VolumeNames(), c.volume) << c.what;
    EXPECT_EQ(fs::exists(kPkg + "/hda1.tgz"), c.archiveInPackage) << c.what;
    std::string where = c.archiveInPackage ? kPkg + "/hda1.tgz" : kVol + "/ZarnUpgrade.tar.gz.kept";
    EXPECT_EQ(testbed::ReadFile(where), staged) << c.what;
    EXPECT_EQ(bootfix::Logged(log, c.line), 1u) << c.what;
    if (readOnly) {
      std::string record = testbed::ReadFile(kVol + "/ZarnUpgrade.moved");
      EXPECT_NE(record.find("hda1.tgz ZarnUpgrade.tar.gz.kept\n"), std::string::npos) << record;
      // Once the package can take them, the next run moves them back first.
      readOnly.reset();
      EXPECT_EQ(UPDTMovesUndo(), 0) << c.what;
      EXPECT_EQ(testbed::ReadFile(kPkg + "/hda1.tgz"), archive) << c.what;
      EXPECT_EQ(testbed::ReadFile(kPkg + "/packages/pkg.spk"), "a package") << c.what;
      EXPECT_EQ(VolumeNames(), std::vector<std::string>{"checksum.zarn"}) << c.what;
    }
    umount2(kVol.c_str(), MNT_DETACH);
  }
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

// Whatever the local user puts at the script's name is moved aside and the
// script made afresh, so the dump runs; only a name that cannot be freed
// (here a mount point, which no local user can make) keeps the dump from
// running, and then the update must not start.
TEST_F(Dump, WhatTheLocalUserPutsAtTheScriptKeepsNoDumpFromRunning) {
  Build("5000");
  const struct {
    const char *name;
    bool prepared;  // through the update's preparation, else the dump alone
    std::function<int()> plant;
  } cases[] = {
      {"their folder", true, [] { return mkdir("/tmp/.@DDPGDUMP.sh", 0777); }},
      {"their folder, the dump alone", false, [] { return mkdir("/tmp/.@DDPGDUMP.sh", 0777); }},
      {"their script", false, [] {
         testbed::WriteFile("/tmp/.@DDPGDUMP.sh", "#!/bin/sh\necho theirs >> /tmp/pg.calls\n");
         return chmod("/tmp/.@DDPGDUMP.sh", 0777);
       }},
  };
  for (const auto &c : cases) {
    SetUp();
    ASSERT_EQ(testbed::RunAsNobody(c.plant), 0) << c.name;
    if (c.prepared) {
      EXPECT_EQ(UPDTPrepareDatabaseDump(), 0) << c.name;
    }
    UPDTDumpDatabase();
    EXPECT_EQ(testbed::ReadFile("/tmp/pg.calls"),
              "start\n-U postgres --disable-triggers -f /tmp/pgdata/pgsql-32bit.sql\nstop\n")
        << c.name;
    EXPECT_FALSE(fs::exists("/tmp/.@DDPGDUMP.sh")) << c.name;
    for (const auto &entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().rfind(".@DDPGDUMP.sh.untrusted.", 0) == 0) {
        fs::remove_all(entry.path());
      }
    }
  }
  fs::create_directories("/tmp/.@DDPGDUMP.sh");
  testbed::MountTmpfs("/tmp/.@DDPGDUMP.sh", 1 << 16);
  EXPECT_EQ(UPDTPrepareDatabaseDump(), -1);
  UPDTDropDatabaseDump();
  umount2("/tmp/.@DDPGDUMP.sh", MNT_DETACH);
  fs::remove("/tmp/.@DDPGDUMP.sh");
  Build("5874");
  EXPECT_EQ(UPDTPrepareDatabaseDump(), 0) << "a newer build needs no dump";
  UPDTDropDatabaseDump();
}

}  // namespace
