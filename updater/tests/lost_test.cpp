// What the updater makes of files that the boot check kept in "lost+found"
// on a real ext2 boot partition: only a whole copy of one of its own files
// is removed; a file of such a length with other bytes leaves the partition
// for a volume that outlives a power cut, whole, or stays where it is.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_lost.h"

namespace {

namespace fs = std::filesystem;
const std::string kPkg = "/tmp/pkg";
const std::string kLost = std::string(bootfix::kBootMnt) + "/lost+found";
const std::string kDiskVolume = "/volume1";
const std::string kRamVolume = "/volume2";
const std::string kFullVolume = "/volume3";
constexpr size_t kImage = 256 << 10;

std::string Bytes(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 + i / 251);
  return out;
}

int64_t BootRoom() {
  struct statvfs fs;
  return statvfs(bootfix::kBootMnt, &fs) == 0 ? static_cast<int64_t>(fs.f_bfree) * fs.f_frsize : -1;
}

class LostCopies : public bootfix::BootPartitions {
 protected:
  void SetUp() override {
    bootfix::BootPartitions::SetUp();
    fs::create_directories(kPkg);
    testbed::WriteFile(kPkg + "/zImage", Bytes(kImage, 'z'));
    testbed::WriteFile(kPkg + "/grub_cksum.zarn", Bytes(3000, 'g'));
    ASSERT_TRUE(disk_.Ready() && full_.Ready());
    for (const auto &[loop, dir] : {std::pair{disk_.Loop(), kDiskVolume}, {full_.Loop(), kFullVolume}}) {
      fs::create_directories(dir);
      ASSERT_EQ(mount(loop.c_str(), dir.c_str(), "ext4", 0, nullptr), 0);
    }
    testbed::MountTmpfs(kRamVolume, 8 << 20);
    // Less room on the full volume than one image takes.
    struct statvfs fs;
    ASSERT_EQ(statvfs(kFullVolume.c_str(), &fs), 0);
    testbed::WriteFile(kFullVolume + "/filler",
                       std::string(static_cast<int64_t>(fs.f_bfree) * fs.f_frsize - (128 << 10), 'f'));
    Mount(2);
    ASSERT_TRUE(fs::is_directory(kLost));
  }
  void TearDown() override {
    for (const std::string &dir : {kDiskVolume, kRamVolume, kFullVolume}) {
      umount2(dir.c_str(), MNT_DETACH);
    }
    bootfix::BootPartitions::TearDown();
  }
  static int Run(const std::string &volume) {
    std::vector<std::string> originals{kPkg + "/zImage", kPkg + "/grub_cksum.zarn"};
    return UPDTRemoveLostCopiesOf(bootfix::kBootMnt, originals, volume.c_str());
  }
  updater_test::LoopDisk disk_{"/tmp/volume1.img", 16384, "/dev/vol1"};
  updater_test::LoopDisk full_{"/tmp/volume3.img", 4096, "/dev/vol3"};
};

enum class Fate { kRemoved, kMoved, kLeft };

// One file in "lost+found" and what becomes of it.
TEST_F(LostCopies, OnlyAWholeCopyIsRemovedAndAnyOtherOfItsLengthLeavesWholeOrStays) {
  struct Case {
    const char *what, *name;
    std::string content;
    uid_t owner;
    bool secondLink;
    std::string volume;
    Fate fate;
    const char *log;  // the line's end after the file's path
  } cases[] = {
      {"a whole copy of a package file", "#4241", Bytes(kImage, 'z'), 0, false, kDiskVolume,
       Fate::kRemoved, ", a copy that a cut run left without a name"},
      {"a whole copy on a volume in RAM", "#4241", Bytes(3000, 'g'), 0, false, kRamVolume,
       Fate::kRemoved, ", a copy that a cut run left without a name"},
      {"the length of a package file, other bytes", "#4242", Bytes(kImage, 'x'), 0, false,
       kDiskVolume, Fate::kMoved,
       " to /volume1/zarnb@ckup.lost/#4242: not a whole copy of the updater's files"},
      {"a copy cut short: the tail is what the blocks held", "#17",
       Bytes(kImage, 'z').replace(kImage / 2, kImage / 2, kImage / 2, '\0'), 0, false, kDiskVolume,
       Fate::kMoved, " to /volume1/zarnb@ckup.lost/#17: not a whole copy of the updater's files"},
      {"not a whole copy, the volume in RAM", "#4242", Bytes(3000, 'x'), 0, false, kRamVolume,
       Fate::kLeft,
       " in place, not a whole copy of the updater's files: /volume2 does not outlive a power cut"},
      {"not a whole copy, no room on the volume", "#4242", Bytes(kImage, 'x'), 0, false,
       kFullVolume, Fate::kLeft,
       " in place, not a whole copy of the updater's files: /volume3 has no room for it"},
      {"not root's", "#4243", Bytes(kImage, 'z'), 1000, false, kDiskVolume, Fate::kLeft, nullptr},
      {"two links", "#4244", Bytes(kImage, 'z'), 0, true, kDiskVolume, Fate::kLeft, nullptr},
      {"not a name the check gives", "#42a", Bytes(kImage, 'z'), 0, false, kDiskVolume,
       Fate::kLeft, nullptr},
      {"another length", "#4245", Bytes(kImage + 1, 'z'), 0, false, kDiskVolume, Fate::kLeft,
       nullptr},
  };
  for (const Case &c : cases) {
    const std::string path = kLost + "/" + c.name, kept = c.volume + "/zarnb@ckup.lost/" + c.name;
    testbed::WriteFile(path, c.content);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0) << c.what;
    if (c.secondLink) {
      ASSERT_EQ(link(path.c_str(), (kLost + "/other").c_str()), 0) << c.what;
    }
    ASSERT_EQ(system("sync"), 0);
    int64_t room = BootRoom();
    testbed::LogCursor log;
    EXPECT_EQ(Run(c.volume), 0) << c.what;
    EXPECT_EQ(fs::exists(path), c.fate == Fate::kLeft) << c.what;
    EXPECT_EQ(testbed::ReadFile(path), c.fate == Fate::kLeft ? c.content : "<missing>") << c.what;
    EXPECT_EQ(testbed::ReadFile(kept), c.fate == Fate::kMoved ? c.content : "<missing>") << c.what;
    if (c.fate != Fate::kLeft) {
      EXPECT_GE(BootRoom(), room + static_cast<int64_t>(c.content.size())) << c.what;
    }
    if (c.log != nullptr) {
      EXPECT_EQ(bootfix::Logged(log, path + c.log), 1u) << c.what;
    }
    for (const std::string &dir : {kLost, c.volume + "/zarnb@ckup.lost"}) {
      if (!fs::exists(dir)) continue;
      for (const auto &e : fs::directory_iterator(dir)) fs::remove(e.path());
    }
  }
}

// A lost file is never written over nor put in a folder that is not root's:
// a name taken by an earlier one gets a second, and a folder of another
// user's at the name is moved aside, whole.
TEST_F(LostCopies, AMovedFileTakesAFreeNameInAFolderOfRoots) {
  const std::string dir = kDiskVolume + "/zarnb@ckup.lost";
  fs::create_directories(dir);
  testbed::WriteFile(dir + "/mine", "another user's");
  ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
  testbed::WriteFile(kLost + "/#9", Bytes(3000, 'a'));
  testbed::LogCursor log;
  EXPECT_EQ(Run(kDiskVolume), 0);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(testbed::ReadFile(dir + "/#9"), Bytes(3000, 'a'));
  ASSERT_EQ(testbed::CountEntriesWithPrefix(kDiskVolume, "zarnb@ckup.lost.untrusted."), 1);
  for (const auto &e : fs::directory_iterator(kDiskVolume)) {
    if (e.path().filename().string().rfind("zarnb@ckup.lost.untrusted.", 0) == 0) {
      EXPECT_EQ(testbed::ReadFile(e.path().string() + "/mine"), "another user's");
    }
  }
  testbed::WriteFile(kLost + "/#9", Bytes(3000, 'b'));
  EXPECT_EQ(Run(kDiskVolume), 0);
  EXPECT_EQ(testbed::ReadFile(dir + "/#9"), Bytes(3000, 'a'));
  EXPECT_EQ(testbed::ReadFile(dir + "/#9.2"), Bytes(3000, 'b'));
  EXPECT_EQ(bootfix::Logged(log, kLost + "/#9 to " + dir + "/#9.2: not a whole copy"), 1u);
  EXPECT_EQ(testbed::CountEntriesWithPrefix(dir, "."), 0) << "no temporary stays";
}

}  // namespace

namespace {

// A folder of root's that someone renamed to "zarnb@ckup.lost" counts as
// root's own, but the names in it may be another user's: every numbered
// name and the temporary's name taken by their files holds nothing up. The
// file goes to a random name no one could take beforehand, and nothing of
// theirs is written over or removed.
TEST_F(LostCopies, NamesThatAreNotRootsNeverHoldTheMove) {
  const std::string dir = kDiskVolume + "/zarnb@ckup.lost";
  fs::create_directories(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::vector<std::string> theirs{"#9", ".#9.tmp"};
  for (int i = 2; i <= 100; ++i) theirs.push_back("#9." + std::to_string(i));
  for (const std::string &name : theirs) {
    testbed::WriteFile(dir + "/" + name, "theirs " + name);
    ASSERT_EQ(chown((dir + "/" + name).c_str(), 1000, 1000), 0);
  }
  testbed::WriteFile(kLost + "/#9", Bytes(3000, 'a'));
  testbed::LogCursor log;
  EXPECT_EQ(Run(kDiskVolume), 0);
  EXPECT_FALSE(fs::exists(kLost + "/#9"));
  for (const std::string &name : theirs) {
    EXPECT_EQ(testbed::ReadFile(dir + "/" + name), "theirs " + name) << name;
  }
  std::vector<std::string> mine;
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (std::find(theirs.begin(), theirs.end(), name) == theirs.end()) mine.push_back(name);
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].size(), strlen("#9.") + 16) << mine[0];
  EXPECT_EQ(testbed::ReadFile(dir + "/" + mine[0]), Bytes(3000, 'a'));
  EXPECT_EQ(bootfix::Logged(log, kLost + "/#9 to " + dir + "/" + mine[0] + ": not a whole copy"),
            1u);
}

}  // namespace
