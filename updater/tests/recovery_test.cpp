// What the next run makes of a failed or cut update: the program run as its
// caller runs it, on boot partitions as small as real ones (the old set and
// less than one image of room) with images of 1.5 MiB, a volume on a disk,
// and with the backup, the staged payloads and the System Migration copy as
// a cut leaves them.
#include <sys/statvfs.h>

#include "cut_tracer.h"
#include "kept_names.h"
#include "program_fixture.h"
#include "testbed/process.h"

namespace {

using namespace updater_program;

constexpr size_t kBigImage = 1536 << 10;
// Room left on the partition beside the old set: less than one image.
constexpr int64_t kTightRoom = 1 << 20;
const std::string kBackup = kVolume + "/zarnb@ckup";
const std::string kState = kVolume + "/zarnb@ckup.state";
const std::string kCopyDir = "/run/md0";

class Recovery : public UpdaterProgram {
 protected:
  void SetUp() override {
    gImageSize = kBigImage;
    UpdaterProgram::SetUp();
    VolumeOnDisk();
    LayTightBootPartition();
    LayPackage();
  }

  // A backup in memory would not outlast a power cut, and the updater does
  // not count it as one.
  void VolumeOnDisk() {
    umount2(kVolume.c_str(), MNT_DETACH);
    ASSERT_TRUE(volumeDisk_.Ready());
    ASSERT_EQ(mount(volumeDisk_.Loop().c_str(), kVolume.c_str(), "ext4", 0, nullptr), 0);
  }
  // The volume on a RAM file system of bytes in its place.
  void VolumeInMemory(size_t bytes) {
    umount2(kVolume.c_str(), MNT_DETACH);
    testbed::MountTmpfs(kVolume, bytes);
  }
  void TearDown() override {
    gImageSize = kImageSize;
    UpdaterProgram::TearDown();
  }

  static std::string Old(const std::string &name) {
    return testbed::PackageFileContent(name, name.find("grub") != std::string::npos ? 64 : kBigImage,
                                       "old");
  }

  // The old set of big images of boot partition part (the first one holds
  // the boot loader's settings instead of its checksum file) and, on a
  // tight partition, the rest of the partition's files, which leave less
  // room than one image takes.
  void LayTightBootPartition(bool tight = true, int part = 2) {
    Mount(part);
    const std::string mnt = bootfix::kBootMnt;
    fs::remove(mnt + "/bootloader.bin");
    fs::create_directories(mnt + "/boot/grub");
    for (const char *name : {"zImage", "rd.gz", part == 1 ? "boot/grub/grub.conf" : "grub_cksum.zarn"}) {
      testbed::WriteFile(mnt + "/" + name, Old(name));
    }
    struct statvfs fs;
    ASSERT_EQ(statvfs(bootfix::kBootMnt, &fs), 0);
    if (!tight) return Unmount();
    int64_t room = static_cast<int64_t>(fs.f_bfree) * fs.f_frsize;
    ASSERT_GT(room, kTightRoom);
    testbed::WriteFile(mnt + "/bootloader.bin", std::string(room - kTightRoom, 'b'));
    ASSERT_EQ(system("sync"), 0);
    ASSERT_EQ(statvfs(bootfix::kBootMnt, &fs), 0);
    ASSERT_LT(static_cast<int64_t>(fs.f_bfree) * fs.f_frsize, static_cast<int64_t>(kBigImage));
    Unmount();
  }

  // The files of the boot partition that the updater's own replacements
  // leave beside the images when they are cut.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    Mount(2);
    for (const auto &e : fs::directory_iterator(bootfix::kBootMnt)) {
      std::string name = e.path().filename();
      if (name[0] == '.') names.push_back(name);
    }
    Unmount();
    return names;
  }

  void ExpectSet(const std::function<std::string(const std::string &)> &set,
                 const std::string &what) {
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.zarn"}) {
      EXPECT_EQ(OnBootPartition(name) == set(name), true) << what << ": " << name;
    }
  }

  // A run cut (killed) after the flash, while the System Migration copy
  // mounts the system partition: the new set, the backup and its state.
  void CutAfterTheFlash() {
    StageFailure killed("kill -9 $PPID");
    ASSERT_EQ(RunUpdater({}).status, 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(kState));
  }

  // A run cut (killed) while staging, right after the archive moved onto
  // the volume: its checksum is taken next. The tool's parent is the
  // process that waits for it; the updater is that one's parent.
  int RunCutAtTheStagedArchive() {
    fs::copy_file(bootfix::kTool, "/tmp/cksum.plain", fs::copy_options::overwrite_existing);
    testbed::WriteScript(bootfix::kTool,
                         "#!/bin/sh\nread -r _ _ _ updater _ < /proc/$PPID/stat\n"
                         "[ \"$3\" = ZarnUpgrade.tar.gz ] && kill -9 $updater\n"
                         "exec /tmp/cksum.plain \"$@\"\n");
    const int status = RunUpdater({}).status;
    fs::copy_file("/tmp/cksum.plain", bootfix::kTool, fs::copy_options::overwrite_existing);
    return status;
  }

  // A group update that refreshes both tight boot partitions; with eMMC
  // boot its volume is "/tmp".
  void LayGroupUpdate(bool emmc) {
    LaySystem(42000, false);
    if (emmc) {
      testbed::WriteFile("/etc.defaults/zarninfo.conf",
                         testbed::ReadFile("/etc.defaults/zarninfo.conf") +
                             "support_emmc_boot=\"yes\"\n");
    }
    LayTightBootPartition(true, 1);
    LayTightBootPartition(true, 2);
    LayPackage({{"grub.conf", 64}, {".update_zarnboot1", 0, false}});
  }

  // A file of the System Migration copy on the system partition.
  std::string OnSystemPartition(const std::string &path) {
    fs::create_directories(kCopyDir);
    if (mount(systemPartition_.Loop().c_str(), kCopyDir.c_str(), "ext4", 0, nullptr) != 0) {
      return "<no mount>";
    }
    std::string content = testbed::ReadFile(kCopyDir + "/" + path);
    umount2(kCopyDir.c_str(), 0);
    return content;
  }

  updater_test::LoopDisk volumeDisk_{"/tmp/volume.img", 65536, "/run/volume1.disk"};
};

// Install and restore replace an image in place where no copy fits beside
// it, each only while a whole backup and its state stand.
TEST_F(Recovery, AnUpdateAndItsRollbackFitATightPartition) {
  EXPECT_EQ(RunUpdater({}).status, 0);
  EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0));
  ExpectSet(New, "updated");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(kState));

  // The System Migration copy fails on a dual-head system: the old set
  // comes back whole.
  LayTightBootPartition();
  LaySystem(42000, true);
  LayPackage({{"notes.txt", 10, false}});
  EXPECT_EQ(RunUpdater({}).status, 61);
  EXPECT_EQ(Progress(Record('C', -61)), Record('C', -61));
  ExpectSet(Old, "rolled back");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_FALSE(fs::exists(kBackup));
}

// A cut in the middle of a replacement leaves its temporary and the second
// link that holds the old image's blocks: the next run removes them first,
// or its restore finds no room.
TEST_F(Recovery, ACutReplacementsLeftoversGoFirst) {
  CutAfterTheFlash();
  Mount(2);
  const std::string mnt = bootfix::kBootMnt;
  ASSERT_EQ(link((mnt + "/zImage").c_str(), (mnt + "/.zImage.keep").c_str()), 0);
  testbed::WriteFile(mnt + "/.rd.gz.tmp", std::string(512 << 10, 'h'));
  testbed::WriteFile(mnt + "/.other.tmp", "not the updater's");
  Unmount();
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({}).status, 0);
  EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0));
  ExpectSet(New, "after the cut");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".other.tmp"});
  EXPECT_EQ(bootfix::Logged(log, "removed /tmp/bootmnt/.zImage.keep, left by a cut run"), 1u);
  EXPECT_FALSE(fs::exists(kState));
}

// A power cut can take an image's name and leave its inode, which the boot
// check keeps in "lost+found": here the new zImage, after a restore removed
// it to write the old one in its place. That copy holds the room the
// restore needs; it goes, and what is not a copy of the set stays.
TEST_F(Recovery, ACopyTheBootCheckKeptWithoutANameGoesFirst) {
  CutAfterTheFlash();
  Mount(2);
  const std::string lost = std::string(bootfix::kBootMnt) + "/lost+found";
  ASSERT_TRUE(fs::is_directory(lost));
  ASSERT_EQ(rename((std::string(bootfix::kBootMnt) + "/zImage").c_str(), (lost + "/#15").c_str()), 0);
  testbed::WriteFile(lost + "/#16", "not a copy of the set");
  Unmount();
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({}).status, 0);
  EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0));
  ExpectSet(New, "after the cut");
  EXPECT_EQ(bootfix::Logged(log, "removed /tmp/bootmnt/lost+found/#15, a copy that a cut run left "
                                 "without a name"),
            1u);
  Mount(2);
  EXPECT_FALSE(fs::exists(lost + "/#15"));
  EXPECT_EQ(testbed::ReadFile(lost + "/#16"), "not a copy of the set");
  Unmount();
}

// A group update backs the partition up as a full update does, so it
// installs wherever a full update does: where no copy fits beside an image,
// the image is replaced in place under the backup and its state. Where even
// that cannot fit, it fails before anything changes.
TEST_F(Recovery, AGroupUpdateFitsWhereAFullUpdateDoes) {
  struct Case {
    const char *what;
    size_t image;  // the package's images; the old ones are kBigImage
    int status;
    char stage;
    std::string line;
  } cases[] = {
      {"less room than one image", kBigImage, 0, 'R',
       "no room beside /tmp/bootmnt/zImage: replacing it in place"},
      {"an image larger than the old one and the room together", kBigImage + (2 << 20), 16, 'P',
       "no room on the boot partition for [zImage]"},
  };
  for (const Case &c : cases) {
    gImageSize = c.image;
    LayTightBootPartition();
    LayPackage();
    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater({"-g"}).status, c.status) << c.what;
    EXPECT_EQ(Progress(Record(c.stage, -c.status)), Record(c.stage, -c.status)) << c.what;
    EXPECT_EQ(bootfix::Logged(log, c.line), 1u) << c.what;
    ExpectSet(c.status == 0 ? New : Old, c.what);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(kState)) << c.what;
  }
}

// A group run cut right after it removed an image for its replacement in
// place leaves the name missing beside the backup and its state; the next
// run, of either flow, puts the old set back before anything else and then
// installs the new one.
TEST_F(Recovery, ACutGroupUpdateIsPutRightByTheNextRunOfEitherFlow) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"the group update again", {"-g"}},
      {"a full update", {}},
  };
  for (const Case &c : cases) {
    LayTightBootPartition();
    cut::TraceResult cut =
        cut::TraceRun({kPkg + "/updater", "-g"}, kOutput, [](const cut::SysEvent &ev) {
          return ev.exit && ev.kind == cut::SysKind::kUnlink && ev.path == "/tmp/bootmnt/zImage";
        });
    ASSERT_TRUE(cut.cut) << c.what << ": the group run never removed zImage";
    // What the machine's restart undoes: the dead run's mount and install flag.
    while (bootfix::Mounted(bootfix::kBootMnt)) umount2(bootfix::kBootMnt, MNT_DETACH);
    testbed::WriteFile(bootfix::kInstallFlag, "0");
    ASSERT_TRUE(fs::exists(kState)) << c.what;
    EXPECT_EQ(OnBootPartition("zImage"), kNoRecord) << c.what;
    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater(c.args).status, 0) << c.what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
    EXPECT_EQ(bootfix::Logged(log, "found the backup of an unfinished update, restoring "
                                   "/dev/zarnboot2"),
              1u)
        << c.what;
    ExpectSet(New, c.what);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(kState)) << c.what;
    EXPECT_FALSE(fs::exists(kBackup)) << c.what;
  }
}

// A backup on a file system that a power cut empties is no backup: no image
// is then removed before its copy is written. With eMMC boot a group update
// keeps its backup in "/tmp"; where no copy fits beside an image, the copy
// is written over it, and no image's name is ever removed (the trace of the
// run's calls shows it). With the volume on a disk, both boot partitions
// replace in place.
TEST_F(Recovery, NoImageIsRemovedUnderABackupThatAPowerCutEmpties) {
  struct Case {
    const char *what;
    bool emmc;
    std::string volume;  // where the run keeps its backup
    const char *used, *unused;
  } cases[] = {
      {"the volume on a disk", false, kVolume, "replacing it in place", "copying over it"},
      {"eMMC boot, the backup in /tmp", true, "/tmp", "copying over it", "replacing it in place"},
  };
  for (const Case &c : cases) {
    LayGroupUpdate(c.emmc);
    testbed::LogCursor log;
    int removed = 0;  // removals of an image's own name, on either partition
    cut::TraceResult r =
        cut::TraceRun({kPkg + "/updater", "-g"}, kOutput, [&](const cut::SysEvent &ev) {
          removed += !ev.exit && ev.kind == cut::SysKind::kUnlink &&
                     (ev.path == "/tmp/bootmnt/zImage" || ev.path == "/tmp/bootmnt/rd.gz");
          return false;
        });
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
    EXPECT_EQ(removed > 0, !c.emmc) << c.what << ": " << removed << " removed";
    const std::string line = std::string("no room beside /tmp/bootmnt/zImage: ") + c.used;
    EXPECT_EQ(bootfix::Logged(log, line, 2), 2u) << c.what;
    EXPECT_EQ(bootfix::Logged(log, c.unused, 0), 0u) << c.what;
    for (int part : {1, 2}) {
      EXPECT_EQ(OnBootPartition("zImage", part), New("zImage")) << c.what << ", boot" << part;
      EXPECT_EQ(OnBootPartition("rd.gz", part), New("rd.gz")) << c.what << ", boot" << part;
    }
    EXPECT_EQ(OnBootPartition("boot/grub/grub.conf", 1),
              testbed::PackageFileContent("grub.conf", 64, "new"))
        << c.what;
    EXPECT_FALSE(fs::exists(c.volume + "/zarnb@ckup")) << c.what;
    EXPECT_FALSE(fs::exists(c.volume + "/zarnb@ckup.state")) << c.what;
  }
}

// Less room than one image where the backup goes: "/tmp" covered by a
// small tmpfs that keeps the package and the mount point reachable, or a
// file that takes the volume's disk. Undone when it goes.
class LittleRoom {
 public:
  explicit LittleRoom(bool tmp) : tmp_(tmp) {
    if (!tmp_) {
      // Filled to the last block root may take, then given some back: what
      // the file system keeps aside is not guessed.
      int fd = open(kFiller.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      off_t end = 0;
      while (posix_fallocate(fd, end, kChunk) == 0) end += kChunk;
      EXPECT_GT(end, kTightRoom);
      EXPECT_EQ(ftruncate(fd, end - kTightRoom), 0);
      close(fd);
      return;
    }
    fs::create_directories(kPkgAside);
    EXPECT_EQ(mount(kPkg.c_str(), kPkgAside, nullptr, MS_BIND, nullptr), 0);
    testbed::MountTmpfs("/tmp", kTightRoom);
    fs::create_directories(kPkg);
    fs::create_directories(bootfix::kBootMnt);
    EXPECT_EQ(mount(kPkgAside, kPkg.c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  ~LittleRoom() {
    if (!tmp_) {
      fs::remove(kFiller);
      return;
    }
    while (bootfix::Mounted(bootfix::kBootMnt)) umount2(bootfix::kBootMnt, MNT_DETACH);
    for (const std::string &dir : {kPkg, std::string("/tmp"), std::string(kPkgAside)}) {
      umount2(dir.c_str(), MNT_DETACH);
    }
  }

 private:
  static constexpr const char *kPkgAside = "/run/pkg.aside";
  static constexpr off_t kChunk = 64 << 10;
  const std::string kFiller = kVolume + "/filler";
  bool tmp_;
};

// A group update whose backup cannot be taken goes on without it only where
// the backup would lie in memory ("/tmp" of eMMC boot), which a power cut
// empties anyway: each image, on both boot partitions, is then copied over
// its old file. A backup on a disk that cannot be taken stops the update
// before anything changes.
TEST_F(Recovery, AGroupUpdateGoesOnWithoutABackupOnlyWhereItWouldLieInMemory) {
  struct Case {
    const char *what;
    bool emmc;
    std::string volume;
    int status;
    char stage;
  } cases[] = {
      {"eMMC boot, the backup in a /tmp too small", true, "/tmp", 0, 'R'},
      {"the backup on a disk too small", false, kVolume, 15, 'P'},
  };
  for (const Case &c : cases) {
    LayGroupUpdate(c.emmc);
    testbed::LogCursor log;
    std::string progress;
    {
      LittleRoom room(c.emmc);
      EXPECT_EQ(RunUpdater({"-g"}).status, c.status) << c.what;
      progress = Progress(Record(c.stage, -c.status));
      for (const char *part : {"zarnboot2", "zarnboot1"}) {
        const std::string line = std::string("cannot back up ") + part + " in " + c.volume +
                                 ", which a power cut empties anyway: the group update goes on "
                                 "without a backup";
        EXPECT_EQ(bootfix::Logged(log, line, c.emmc), c.emmc ? 1u : 0u) << c.what;
      }
      // What a backup that could not be taken copied goes with the update
      // that went on; one that stopped the update stays as the failure left it.
      EXPECT_EQ(fs::exists(c.volume + "/zarnb@ckup"), c.status != 0) << c.what;
      EXPECT_FALSE(fs::exists(c.volume + "/zarnb@ckup.state")) << c.what;
    }
    EXPECT_EQ(progress, Record(c.stage, -c.status)) << c.what;
    const auto set = c.status == 0 ? New : Old;
    for (int part : {1, 2}) {
      EXPECT_EQ(OnBootPartition("zImage", part), set("zImage")) << c.what << ", boot" << part;
      EXPECT_EQ(OnBootPartition("rd.gz", part), set("rd.gz")) << c.what << ", boot" << part;
    }
    EXPECT_EQ(OnBootPartition("boot/grub/grub.conf", 1),
              c.status == 0 ? testbed::PackageFileContent("grub.conf", 64, "new")
                            : Old("boot/grub/grub.conf"))
        << c.what;
  }
}

// A file in "lost+found" with the length of a package file but other bytes
// may be anyone's: an update never deletes it. It stays while the volume is
// in RAM, where the next cut would lose it, and leaves whole for the volume
// once that is on disk.
TEST_F(Recovery, ALostFileOfAPackageFilesLengthButOtherBytesIsKept) {
  VolumeInMemory(64 << 20);
  const std::string lost = std::string(bootfix::kBootMnt) + "/lost+found/#4242";
  const std::string other(New("grub_cksum.zarn").size(), 'u');
  Mount(2);
  testbed::WriteFile(lost, other);
  Unmount();
  testbed::LogCursor log;
  auto updatesLogging = [&](const std::string &what, const std::string &line) {
    EXPECT_EQ(RunUpdater({}).status, 0) << what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << what;
    ExpectSet(New, what);
    EXPECT_EQ(bootfix::Logged(log, line), 1u) << what;
  };
  updatesLogging("volume in RAM", "left " + lost + " in place, not a whole copy of the updater's "
                                  "files: /volume1 does not outlive a power cut");
  Mount(2);
  EXPECT_EQ(testbed::ReadFile(lost), other);
  Unmount();

  LayTightBootPartition();
  LayPackage();
  VolumeOnDisk();
  updatesLogging("volume on disk", "moved " + lost + " to /volume1/zarnb@ckup.lost/#4242: not a "
                                   "whole copy of the updater's files");
  EXPECT_EQ(testbed::ReadFile(kVolume + "/zarnb@ckup.lost/#4242"), other);
  Mount(2);
  EXPECT_FALSE(fs::exists(lost));
  Unmount();
}

// A file in "lost+found" is matched against the copies in the package
// folder the run entered. The package lies in a folder of the volume that
// is open to all (no sticky bit): once the run has entered the package, as
// the backup is begun, the local user moves it aside and puts a link at
// its name to a folder of theirs holding a file of a package image's name
// with the bytes of a lost file of root's that is no copy of the
// updater's. Matched through the link, that file would be deleted; it
// leaves whole for the volume as any other that is not a copy.
TEST_F(Recovery, ALostFileIsNeverMatchedAgainstAPackageFolderSwappedForALink) {
  const std::string shared = kVolume + "/shared", pkg = shared + "/pkg", theirs = shared + "/theirs";
  const std::string lost = std::string(bootfix::kBootMnt) + "/lost+found/#4242";
  const std::string other(New("grub_cksum.zarn").size(), 'u');
  LayPackage({}, pkg);
  Mount(2);
  testbed::WriteFile(lost, other);
  Unmount();
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(testbed::RunAsNobody([&] {
              if (mkdir(theirs.c_str(), 0755) != 0) return 1;
              testbed::WriteFile(theirs + "/grub_cksum.zarn", other);
              return 0;
            }),
            0);
  testbed::LogCursor log;
  int swapped = -1;
  cut::TraceResult r = cut::TraceRun({pkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
    if (swapped == -1 && ev.exit && ev.kind == cut::SysKind::kMkdir && ev.path == kBackup) {
      swapped = SwapForLink(pkg, pkg + ".theirs", theirs);
    }
    return false;
  });
  ASSERT_EQ(swapped, 0) << "the user could not swap the folder";
  EXPECT_EQ(r.status, 0);
  ExpectSet(New, "after the swap");
  EXPECT_EQ(bootfix::Logged(log, "moved " + lost + " to /volume1/zarnb@ckup.lost/#4242: not a "
                                 "whole copy of the updater's files"),
            1u);
  EXPECT_EQ(bootfix::Logged(log, "removed " + lost, 0), 0u);
  EXPECT_TRUE(testbed::ReadFile(kVolume + "/zarnb@ckup.lost/#4242") == other) << "moved whole";
  EXPECT_TRUE(testbed::ReadFile(theirs + "/grub_cksum.zarn") == other);
}

// A failure that changed nothing leaves nothing to recover: a row that
// already holds its backup's bytes is not written again, and the state goes.
TEST_F(Recovery, ACleanFailureDoesNotBlockTheNextUpdate) {
  std::string list = testbed::ReadFile(kPkg + "/checksum.zarn");
  size_t line = list.find(" zImage ");
  size_t start = list.rfind('\n', line) + 1;
  testbed::WriteFile(kPkg + "/checksum.zarn",
                     list.substr(0, start) + list.substr(list.find('\n', line) + 1));
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({}).status, 16);
  EXPECT_EQ(Progress(Record('P', -16)), Record('P', -16));
  ExpectSet(Old, "nothing installed");
  EXPECT_EQ(bootfix::Logged(log, "[/tmp/bootmnt/zImage] already holds its backup"), 1u);
  EXPECT_FALSE(fs::exists(kState));
  LayPackage();
  EXPECT_EQ(RunUpdater({}).status, 0);
  ExpectSet(New, "retried");
}

// (Faults that need no tight partition have room for a copy beside each
// image, so that they show on their own.)
// A backup that lost or changed a saved file is not restored at all: the
// run changes nothing on the partition, says why, and ends with 15, letter
// A; the backup and its state stay for whoever mends it. A recovery that
// cannot mount the partition ends with 21, with a line of its own.
TEST_F(Recovery, ABackupThatIsNotWholeChangesNothing) {
  struct Case {
    const char *what;
    std::function<void()> breakIt;
    int status;
    std::string line;
  } cases[] = {
      {"a saved file missing", [] { fs::remove(kBackup + "/rd.gz"); }, 15,
       "the backup of an unfinished update is unusable: [rd.gz] missing; the boot partition is "
       "left as it is, the backup and its state stay"},
      {"a saved file cut short", [] { fs::resize_file(kBackup + "/rd.gz", 4096); }, 15,
       "the backup of an unfinished update is unusable: [rd.gz] size differs; the boot "
       "partition is left as it is, the backup and its state stay"},
      {"a saved file changed", [] {
         std::string bytes = testbed::ReadFile(kBackup + "/rd.gz");
         bytes[1000] ^= 1;
         testbed::WriteFile(kBackup + "/rd.gz", bytes);
       }, 15,
       "the backup of an unfinished update is unusable: [rd.gz] checksum differs; the boot "
       "partition is left as it is, the backup and its state stay"},
      {"the partition cannot be mounted", [] { unlink("/dev/zarnboot2"); }, 21,
       "fail to recover /dev/zarnboot2 from the backup of an unfinished update (mount); the "
       "backup and its state stay"},
  };
  for (const Case &c : cases) {
    fs::remove_all(kBackup);
    fs::remove(kState);
    unlink("/dev/zarnboot2");
    ASSERT_EQ(symlink(loops_[1].c_str(), "/dev/zarnboot2"), 0);
    LayTightBootPartition(false);
    CutAfterTheFlash();
    c.breakIt();
    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater({}).status, c.status) << c.what;
    EXPECT_EQ(Progress(Record('A', -c.status)), Record('A', -c.status)) << c.what;
    EXPECT_EQ(bootfix::Logged(log, c.line), 1u) << c.what;
    unlink("/dev/zarnboot2");
    ASSERT_EQ(symlink(loops_[1].c_str(), "/dev/zarnboot2"), 0);
    ExpectSet(New, c.what);
    EXPECT_TRUE(fs::exists(kState)) << c.what;
  }
}

// A run cut while it stages, after the System Migration copy was swapped
// and the system archive moved to the volume: the next run, whatever its
// package, first moves the archive back into its package, puts the old set
// back on the partition and the old copy back on the system partition.
TEST_F(Recovery, ACutWhileStagingIsUndoneWhateverTheNextPackage) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {"the same package", {}, false},
      {"a package refused by its analysis", {"-r", kVolume}, true},
  };
  for (const Case &c : cases) {
    // A volume too small to unpack on: the archive is moved.
    VolumeInMemory(8 << 20);
    ASSERT_TRUE(systemPartition_.Put(".zarn/patch/zImage", "the old system's copy"));
    LayTightBootPartition(false);
    LayPackage();
    const std::string archive = testbed::ReadFile(kPkg + "/hda1.tgz");
    EXPECT_EQ(RunCutAtTheStagedArchive(), 128 + SIGKILL) << c.what;
    ASSERT_FALSE(fs::exists(kPkg + "/hda1.tgz")) << c.what;
    ASSERT_EQ(OnSystemPartition(".zarn/patch/zImage"), New("zImage")) << c.what;

    if (c.refused) testbed::WriteFile(kPkg + "/VERSION", "");
    Result r = RunUpdater(c.args);
    if (c.refused) {
      EXPECT_EQ(r.status, 12) << c.what;
      ExpectSet(Old, c.what);
      EXPECT_EQ(OnSystemPartition(".zarn/patch/zImage"), "the old system's copy") << c.what;
      EXPECT_EQ(OnSystemPartition(".zarn/patch.old/zImage"), kNoRecord) << c.what;
      EXPECT_EQ(testbed::ReadFile(kPkg + "/hda1.tgz"), archive) << c.what;
      EXPECT_FALSE(fs::exists(kVolume + "/ZarnUpgrade.tar.gz")) << c.what;
      EXPECT_FALSE(fs::exists(kState)) << c.what;
    } else {
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
      ExpectSet(New, c.what);
      EXPECT_EQ(testbed::ReadFile(kVolume + "/ZarnUpgrade.tar.gz"), archive) << c.what;
      EXPECT_EQ(OnSystemPartition(".zarn/patch/zImage"), New("zImage")) << c.what;
      // The copy it replaced goes once the update has ended well.
      EXPECT_EQ(OnSystemPartition(".zarn/patch.old/zImage"), kNoRecord) << c.what;
      EXPECT_FALSE(fs::exists(kVolume + "/ZarnUpgrade.moved")) << c.what;
    }
  }
}

// A package folder of root's whose payload belongs to the user who built
// it, as root's `tar x` of their archive leaves it; the run is cut after
// staging, just before the record of the moves is removed. The next run
// takes the payload back for what it is, the one it moved out (the record
// names its owner), and stages it again: nothing goes aside as a
// stranger's, and the package keeps it.
TEST_F(Recovery, APayloadOfTheUserWhoBuiltThePackageGoesBackAfterACut) {
  constexpr uid_t kBuilder = 1000;
  const struct {
    const char *name, *staged;
    std::string file;  // the payload's file, below its name
  } cases[] = {
      {"packages", "ZarnUpgradePackages", "/pkg.spk"},
      {"hda1.tgz", "ZarnUpgrade.tar.gz", ""},
  };
  for (const auto &c : cases) {
    // A volume too small to unpack on: the archive is moved.
    VolumeInMemory(8 << 20);
    LayTightBootPartition(false);
    LayPackage({{"packages/pkg.spk", 64, false}});
    ASSERT_EQ(system(("chown -R 1000:1000 " + kPkg + "/" + c.name).c_str()), 0);
    const std::string payload = testbed::ReadFile(kPkg + "/" + c.name + c.file);
    const std::string record = kVolume + "/ZarnUpgrade.moved";
    cut::TraceResult cutRun =
        cut::TraceRun({kPkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
          return !ev.exit && ev.kind == cut::SysKind::kUnlink && ev.path == record;
        });
    ASSERT_TRUE(cutRun.cut) << c.name << ": the record was never removed";
    ASSERT_FALSE(fs::exists(kPkg + "/" + c.name)) << c.name;
    EXPECT_NE(testbed::ReadFile(record).find(std::string(c.name) + " " + c.staged + " 1000\n"),
              std::string::npos)
        << c.name;

    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater({}).status, 0) << c.name;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.name;
    EXPECT_EQ(bootfix::Logged(log, "moved " + kVolume + "/" + c.staged + " back to " + kPkg + "/" +
                                       c.name),
              1u)
        << c.name;
    EXPECT_EQ(testbed::ReadFile(kVolume + "/" + c.staged + c.file), payload) << c.name;
    struct stat st {};
    EXPECT_EQ(lstat((kVolume + "/" + c.staged).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, kBuilder) << c.name;
    for (const auto &e : fs::directory_iterator(kVolume)) {
      EXPECT_EQ(e.path().filename().string().find("untrusted"), std::string::npos)
          << c.name << ": " << e.path();
    }
  }
}

// The same cut while staging, after which the caller unpacks the package
// afresh into another folder and deletes the first, as a new upload does:
// the run from the new folder keeps the first folder's archive, its only
// copy, under a name that no boot step installs, and updates. On a volume
// anyone may write, no files a local user makes at the kept names hold it
// on its staged name.
TEST_F(Recovery, ACutRunsRecordOfAFolderSinceDeletedBlocksNoUpdate) {
  const std::string fresh = "/tmp/pkg.fresh";
  for (kept_names::At at : {kept_names::At::kNothing, kept_names::At::kUserFiles}) {
    const std::string what = at == kept_names::At::kNothing ? "nothing at the kept names"
                                                             : "the user's files at them";
    VolumeInMemory(8 << 20);
    ASSERT_EQ(chmod(kVolume.c_str(), 01777), 0);
    LayTightBootPartition(false);
    LayPackage();
    const std::string first = testbed::ReadFile(kPkg + "/hda1.tgz");
    EXPECT_EQ(RunCutAtTheStagedArchive(), 128 + SIGKILL) << what;
    ASSERT_TRUE(fs::exists(kVolume + "/ZarnUpgrade.moved")) << what;

    fs::remove_all(kPkg);
    fs::remove_all(fresh);
    LayPackage();
    fs::rename(kPkg, fresh);
    kept_names::Lay(at);
    std::vector<std::string> before;
    for (const auto &e : fs::directory_iterator(kVolume)) before.push_back(e.path().filename());
    const std::string second = testbed::ReadFile(fresh + "/hda1.tgz");
    testbed::LogCursor log;
    EXPECT_EQ(RunAs(fresh + "/updater", {}).status, 0) << what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << what;
    ExpectSet(New, what);
    EXPECT_EQ(testbed::ReadFile(kVolume + "/ZarnUpgrade.tar.gz"), second) << what;
    std::vector<std::string> after;
    for (const auto &e : fs::directory_iterator(kVolume)) after.push_back(e.path().filename());
    const std::string kept = kept_names::Added(before, after);
    if (at == kept_names::At::kNothing) {
      EXPECT_EQ(kept, "ZarnUpgrade.tar.gz.kept");
    } else {
      EXPECT_TRUE(kept_names::IsRandom(kept)) << kept;
    }
    EXPECT_EQ(testbed::ReadFile(kVolume + "/" + kept), first) << what;
    EXPECT_EQ(bootfix::Logged(log, "kept /volume1/ZarnUpgrade.tar.gz as /volume1/" + kept +
                                       ": /tmp/pkg is gone, and it may be that package's only copy"),
              1u)
        << what;
    kept_names::ExpectAsLaid(at, what);
    EXPECT_FALSE(fs::exists(kVolume + "/ZarnUpgrade.moved")) << what;
    fs::remove_all(kPkg);
    fs::rename(fresh, kPkg);
  }
}

// A finished update of package A staged A's packages (its builder's, uid
// 1000) by a rename into the volume's "ZarnUpgradePackages" (A lies on the
// volume), and the next boot has not come: they are A's only copy. Another
// package B is updated. Where B has packages of its own, A's leave their
// staged name whole for the kept name, with one line that says where; where
// B has none, they stay staged. A record of moves that cannot be read (its
// owner field mangled) is logged once in B's run and deletes nothing.
TEST_F(Recovery, ASecondUpdateBeforeTheBootKeepsTheFirstOnesPayload) {
  const std::string pkgA = kVolume + "/pkg", staged = kVolume + "/ZarnUpgradePackages";
  const struct {
    const char *what;
    bool bHasPackages;
    bool unreadable;  // a record of A's moves with an owner field no run reads
  } cases[] = {
      {"B with packages of its own", true, false},
      {"B without packages", false, false},
      {"a record that cannot be read", true, true},
  };
  for (const auto &c : cases) {
    for (const auto &e : fs::directory_iterator(kVolume)) {
      if (e.path().filename() != "lost+found") fs::remove_all(e.path());
    }
    LayTightBootPartition(false);
    LayPackage({{"packages/a.spk", 64, false}}, pkgA);
    ASSERT_EQ(system(("chown -R 1000:1000 " + pkgA + "/packages").c_str()), 0);
    const std::string a = testbed::ReadFile(pkgA + "/packages/a.spk");
    ASSERT_EQ(RunAs(pkgA + "/updater", {}).status, 0) << c.what;
    ASSERT_EQ(testbed::ReadFile(staged + "/a.spk"), a) << c.what;
    ASSERT_FALSE(fs::exists(pkgA + "/packages")) << c.what << ": staged by a rename";
    if (c.unreadable) {
      testbed::WriteFile(kVolume + "/ZarnUpgrade.moved",
                         "zarnmoved 1\n" + pkgA + "\npackages ZarnUpgradePackages 1O00\nend\n");
    }

    fs::remove_all(kPkg);
    LayPackage(c.bHasPackages ? std::vector<testbed::PackageFile>{{"packages/b.spk", 64, false}}
                              : std::vector<testbed::PackageFile>{});
    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater({}).status, 0) << c.what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
    ASSERT_EQ(bootfix::Logged(log, "Congratulations!! The update has been completed!!"), 1u);
    EXPECT_EQ(testbed::ReadFile(staged + (c.bHasPackages ? ".kept" : "") + "/a.spk"), a) << c.what;
    EXPECT_EQ(fs::exists(staged + "/b.spk"), c.bHasPackages) << c.what;
    EXPECT_EQ(bootfix::Logged(log, "kept " + staged + " as " + staged + ".kept: this run did not "
                                                                        "stage it", 0),
              c.bHasPackages ? 1u : 0u)
        << c.what;
    EXPECT_EQ(bootfix::Logged(log, "ZarnUpgrade.moved is not whole; ignored", 0),
              c.unreadable ? 1u : 0u)
        << c.what;
  }
}

}  // namespace
