// The updater program run the way its caller runs it: from inside an
// unpacked package folder, with the boot partitions on loop devices, the
// system partition as an ext4 image at "/dev/md0" and "/volume1" a tmpfs.
// The caller sees the exit status, the progress record, the update log and
// what lies on the partitions and the volume afterwards.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "acl_value.h"
#include "cut_tracer.h"
#include "program_fixture.h"
#include "testbed/process.h"

namespace {

using namespace updater_program;

// The short modes: each does its one job, and only a bad command line leaves
// a progress record.
TEST_F(UpdaterProgram, ModesEndWithTheirOwnCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string module;
    std::vector<std::string> lines;  // the module's lines after the start line
    std::string progress;
  } cases[] = {
      {{"-k", "foo"}, 255, "updater", {"updater: invalid option for -k [pre/post]"},
       Record('A', -21)},
      {{"-q"}, 255, "updater", {"updater: invalid option [?]"}, Record('A', -21)},
      {{"-d", kPkg}, 255, "updater", {"Bad parameters: is network install: 0"}, kNoRecord},
      {{"-f", "/nonexistent"}, 3, "updater",
       {"fail to chdir, errno = 2, No such file or directory"}, kNoRecord},
      // -f and -b take their own argument, wherever it stands.
      {{"-f/tmp"}, 0, "updater", {}, kNoRecord},
      {{"-g", "-b", "/tmp"}, 0, "updater", {"Skip BIOS upgrade with this platform."}, kNoRecord},
      // A volume or folder longer than its field is refused, never cut.
      {{"-v", "/volume1/" + std::string(31, 'v')}, 255, "updater",
       {"updater: argument of -v is longer than 31 characters"}, Record('A', -21)},
      {{"-r", "/volume1/" + std::string(31, 'v')}, 255, "updater",
       {"updater: argument of -r is longer than 31 characters"}, Record('A', -21)},
      {{"-f", "/tmp/" + std::string(300, 'f')}, 255, "updater",
       {"updater: argument of -f is longer than 255 characters"}, Record('A', -21)},
      {{"-a", "/mnt"}, 255, "updater", {"fail to verify recover patch at /mnt/.zarn/patch"},
       kNoRecord},
      {{"-k", "pre", "-k", "post"}, 0, "updater", {}, kNoRecord},
      {{"-b", "/tmp"}, 0, "updater", {"Skip BIOS upgrade with this platform."}, kNoRecord},
      {{"-f", "/tmp"}, 0, "updater", {}, kNoRecord},
      // No localized texts beside the updater; an empty language keeps "enu".
      {{"-p", "-l", ""}, 62, "updater_util",
       {"Failed to get strings! /tmp/pkg/texts/enu/strings["}, kNoRecord},
  };
  for (const Case &c : cases) {
    unlink(kProgress);
    testbed::LogCursor log;
    Result r = RunUpdater(c.args);
    std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what;
    bool afterStart = c.module == "updater";
    std::vector<std::string> lines = log.TextsOf(c.module, c.lines.size() + afterStart);
    if (afterStart) lines.erase(lines.begin());
    ExpectLinesStartWith(lines, c.lines, what);
    EXPECT_EQ(testbed::ReadFile(kProgress), c.progress) << what;
  }
}

TEST_F(UpdaterProgram, HelpPrintsTheUsageAfterTheStartLines) {
  testbed::LogCursor log;
  Result r = RunUpdater({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1).rfind("updater, built ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
            " -g: for group update\n"
            " -v: specify an avaible volume for upgrade task.\n"
            " -x: decompress hda1.tgz to ZarnUpgrade.tar, default to mv hda1.tgz to "
            "ZarnUpgrade.tar.gz\n"
            " -d: specify an upd@ter path and check version of system on disk.\n"
            " -a: check the recover patch is available or not.\n"
            " -k: execute pre/post hook\n"
            " -f: update factory partition.\n"
            " -b: update bios.\n");
  EXPECT_EQ(log.TextsOf("updater", 1), std::vector<std::string>{"Start of the updater..."});
  EXPECT_EQ(LastLogLine(), "Start of the update...");
  EXPECT_EQ(testbed::ReadFile(kProgress), kNoRecord);
}

// Copied over the reboot command, the program power-cycles instead; without
// the BIOS driver the power-on cannot be armed, so it does not power off.
TEST_F(UpdaterProgram, StartedAsRebootItDoesNotUpdate) {
  fs::copy_file(kPkg + "/updater", kPkg + "/reboot");
  testbed::WriteScript("/sbin/poweroff", "#!/bin/sh\necho ran >> /tmp/poweroff.calls\n");
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({"-h"}, "reboot").status, 0);
  EXPECT_EQ(LinesUntil(log, "updater_reboot", "Failed to set next power-on. please do it manually."),
            std::vector<std::string>{"Failed to set next power-on. please do it manually."});
  EXPECT_EQ(log.TextsOf("updater"), std::vector<std::string>{});
  EXPECT_EQ(testbed::ReadFile("/tmp/poweroff.calls"), kNoRecord);
  EXPECT_EQ(testbed::ReadFile(kUpdateLog), kNoRecord);
}

// Without "/initrd" the updater runs from the installer: -d checks the
// package against the system on the disk, after the disks' command queueing
// has been switched off.
TEST_F(UpdaterProgram, NetworkInstallChecksTheDisksSystem) {
  fs::remove("/initrd");
  testbed::WriteScript("/usr/zarn/etc/rc.d/J30DisableNCQ.sh",
                       "#!/bin/sh\necho ran >> /tmp/ncq.calls\n");
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({"-d", kPkg}).status, 0) << "a disk without a system takes any package";
  EXPECT_EQ(testbed::ReadFile("/tmp/ncq.calls"), "ran\n");
  std::vector<std::string> lines = log.TextsOf("updater", 2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Disable NCQ done") << "right after the start line";

  ASSERT_TRUE(systemPartition_.Put("etc.defaults/VERSION", VersionFile("7.1", 42200)));
  ASSERT_TRUE(systemPartition_.Put("etc.defaults/zarninfo.conf", "unique=\"zarn_x86_test\"\n"));
  // The package folder is read under its whole name, however long.
  const std::string longName = "/tmp/a-package-folder-named-longer-than-31";
  fs::create_directory_symlink(kPkg, longName);
  EXPECT_EQ(RunUpdater({"-d", longName}).status, 10) << "the package would go back in build";
  EXPECT_FALSE(bootfix::Mounted("/tmpRoot"));
  EXPECT_EQ(testbed::ReadFile(kProgress), kNoRecord);
}

// The command line, the flow, the image set with its backup, the image
// copy, the volume rule and the flash partitions are one module, "updater",
// in whichever file a line of theirs is logged. Every other module of the updater is one file
// that logs under its own name; a file that is neither, a new one that
// forgot to name its module say, shows here under a name no host tool knows.
void ExpectTheUpdatersModule(const testbed::LogCursor &log, const std::string &what) {
  static const std::set<std::string> ownModules = {
      "updater_flash",   "updater_factory", "updater_migration", "updater_stage",
      "updater_moves",   "updater_tree",    "updater_checksum",  "updater_pgdump",
      "updater_space",   "updater_version", "updater_util",      "updater_status",
      "updater_hook",    "updater_reboot",  "updater_durable",   "updater_dir_files",
      "updater_keep_meta"};
  std::set<std::string> modules = bootfix::ModulesLogged(log);
  EXPECT_EQ(modules.count("updater"), 1u) << what;
  for (const std::string &module : modules) {
    EXPECT_FALSE(module.rfind("updater_", 0) == 0 && ownModules.count(module) == 0)
        << what << ": a line under " << module;
  }
}

TEST_F(UpdaterProgram, AnUpdateWritesTheBootPartitionStagesThePayloadsAndKeepsTheRecoveryCopy) {
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({}).status, 0);
  EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0));
  EXPECT_EQ(LastLogLine(), "Congratulations!! The update has been completed!!");
  std::vector<std::string> lines =
      LinesUntil(log, "updater", "Congratulations!! The update has been completed!!");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"==== Finish updater post-action ====",
                                      "Congratulations!! The update has been completed!!"}));
  EXPECT_EQ(lines.front(), "Start of the updater...");
  EXPECT_TRUE(HasLine(lines, "file [zImage] is being copied to [/tmp/bootmnt]"));
  ExpectTheUpdatersModule(log, "the update");

  EXPECT_EQ(OnBootPartition("zImage"), New("zImage"));
  EXPECT_EQ(OnBootPartition("grub_cksum.zarn"), New("grub_cksum.zarn"));
  EXPECT_EQ(OnBootPartition("updater"), kNoRecord) << "the package's own files stay off it";
  EXPECT_TRUE(fs::exists(kVolume + "/ZarnUpgrade.tar"));
  EXPECT_NE(testbed::ReadFile(kVolume + "/checksum.zarn").find(" ZarnUpgrade.tar "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup"));
  EXPECT_EQ(testbed::ReadFile("/tmp/manutil.calls"), kPkg + " " + kVolume + "\n");
  // Run from the folder the run entered, under the name it always had.
  EXPECT_EQ(testbed::ReadFile("/tmp/manutil.name"), kPkg + "/updater_manutil\n");

  // The recovery copy on the system partition verifies from another root,
  // also one whose name is longer than the settings keep.
  const std::string root = "/tmp/a-recovery-root-named-longer-than-31";
  fs::create_directories(root);
  ASSERT_EQ(mount(systemPartition_.Loop().c_str(), root.c_str(), "ext4", 0, nullptr), 0);
  EXPECT_EQ(RunUpdater({"-a", root}).status, 0);
  umount2(root.c_str(), MNT_DETACH);
}

// The System Migration copy fails (a package file without a checksum line)
// on a dual-head system after the boot partition was written: the old
// images come back and the backup goes.
TEST_F(UpdaterProgram, AFailureAfterTheFlashRollsTheBootPartitionBack) {
  LaySystem(42000, true);
  LayPackage({{"notes.txt", 10, false}});
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({}).status, 61);
  EXPECT_EQ(Progress(Record('C', -61)), Record('C', -61));
  EXPECT_EQ(LastLogLine(), "Failed to accomplish the update! (errno = 61)");
  std::vector<std::string> lines =
      LinesUntil(log, "updater", "Failed to accomplish the update! (errno = 61)");
  EXPECT_TRUE(HasLine(lines, "Failed to backup image"));
  EXPECT_FALSE(HasLine(lines, "fail to rollback flash (mount)"));
  EXPECT_TRUE(HasLine(lines, "Restoring [zImage]"));
  ExpectTheUpdatersModule(log, "the rollback");
  EXPECT_EQ(OnBootPartition("zImage"), "old zImage");
  EXPECT_EQ(OnBootPartition("rd.gz"), "old rd.gz");
  EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup"));
  EXPECT_FALSE(fs::exists(kVolume + "/ZarnUpgrade.tar"));
}

// Failures of the analysis leave straight out, before anything is written;
// on the one build that needs it the package services lose their upgrade
// reason on the way out.
TEST_F(UpdaterProgram, AnalysisFailuresLeaveTheBootPartitionAlone) {
  const std::string defs = "/usr/zarn/etc/zarnservice.d/";
  const std::string runtime = "/run/zarnservice/service/";
  struct Case {
    std::vector<std::string> args;
    int build;
    bool emptyVersion;
    int status;
    std::string analysisLine, resetLine;
  } cases[] = {
      // A small update checks the model only.
      {{"-r", kVolume}, 7135, true, 12, "fail to analyze smallupdate Unique",
       "Start reset reason for v.7135 "},
      // The version gate refuses a system that old.
      {{}, 7135, false, 20, "fail to analyze, error = 20, ", "Start reset reason for v.7135 "},
      {{"-r", kVolume}, 71350, true, 12, "fail to analyze smallupdate Unique",
       "No need to reset reason for v.71350 "},
  };
  fs::create_directories(defs);
  fs::create_directories(runtime);
  for (const Case &c : cases) {
    LaySystem(c.build, false);
    LayPackage();
    if (c.emptyVersion) testbed::WriteFile(kPkg + "/VERSION", "");
    for (const std::string name : {"pkga", "plain"}) {
      testbed::WriteFile(defs + name + ".cfg",
                         R"({"auto_start": "yes", "init_job_map": {"upstart": [")" + name +
                             R"("]}, "is_package": ")" + (name == "pkga" ? "yes" : "no") + "\"}");
      testbed::WriteFile(runtime + name + ".cfg", R"({"custom": ["zem-upgrade", "other"]})");
    }
    testbed::LogCursor log;
    std::string failed = "Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")";
    EXPECT_EQ(RunUpdater(c.args).status, c.status) << c.build;
    EXPECT_EQ(Progress(Record('A', -c.status)), Record('A', -c.status)) << c.build;
    EXPECT_EQ(LastLogLine(), failed);
    bool reset = testbed::ReadFile(runtime + "pkga.cfg").find("zem-upgrade") == std::string::npos;
    EXPECT_EQ(reset, c.resetLine.rfind("Start", 0) == 0) << c.build;
    EXPECT_NE(testbed::ReadFile(runtime + "plain.cfg").find("zem-upgrade"), std::string::npos);
    std::vector<std::string> lines = LinesUntil(log, "updater", failed);
    EXPECT_TRUE(HasLine(lines, c.analysisLine)) << c.build;
    EXPECT_TRUE(HasLine(lines, c.resetLine)) << c.build;
    EXPECT_EQ(lines.back(), failed);
  }
  EXPECT_EQ(OnBootPartition("zImage"), "old zImage");
}

// -k pre -k post runs the pre hooks only; without a version file each hook
// table logs that it cannot read the build.
TEST_F(UpdaterProgram, BothHookOptionsRunOnlyThePreHooks) {
  fs::remove("/etc.defaults/VERSION");
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({"-k", "pre", "-k", "post"}).status, 0);
  EXPECT_EQ(RunUpdater({"-k", "post"}).status, 0);
  EXPECT_EQ(log.TextsOf("updater_hook", 2),
            std::vector<std::string>(2, "Failed to get buildnum from /etc.defaults/VERSION"));
}

// A package whose absolute path does not fit the package-directory buffer
// cannot be found again: the run is refused before anything is touched.
TEST_F(UpdaterProgram, APackagePathTooLongToResolveIsRefusedFirst) {
  std::string deep = "/tmp";
  while (deep.size() < 300) deep += "/folder-of-a-deep-tree";
  fs::create_directories(deep);
  fs::copy(kPkg, deep, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  EXPECT_EQ(RunAs("./updater", {}, deep).status, 3);
  EXPECT_EQ(Progress(Record('A', -3)), Record('A', -3));
  EXPECT_EQ(OnBootPartition("zImage"), "old zImage");
  EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup"));
  fs::remove_all("/tmp/folder-of-a-deep-tree");
}


// Every failure after the backup leaves the old set whole or keeps what is
// needed to make it whole, and a retry after the cause is mended ends with
// the whole new set.
TEST_F(UpdaterProgram, EveryFailureCanBeRetried) {
  struct Case {
    const char *what;
    std::function<void()> breakIt, mend;
    int status;
    std::string progress;
    bool oldSetBack;  // the rollback put the old images back
    bool keepsBackup; // the backup folder stays for the next run
    bool keepsState;  // and is vouched for by the update's state
  } cases[] = {
      {"install fails (no list line for rd.gz)",
       [] {
         std::string list = testbed::ReadFile(kPkg + "/checksum.zarn");
         size_t rd = list.find(" rd.gz ");
         size_t start = list.rfind('\n', rd) + 1;
         testbed::WriteFile(kPkg + "/checksum.zarn",
                            list.substr(0, start) + list.substr(list.find('\n', rd) + 1));
       },
       [] { LayPackage(); }, 16, Record('P', -16), true, true, false},
      {"the System Migration copy fails on a dual-head system",
       [] { LayPackage({{"notes.txt", 10, false}}); }, [] { LayPackage(); }, 61, Record('C', -61),
       true, false, false},
      {"the rollback cannot restore the kernel",
       [this] { stage_.emplace_back(std::make_unique<StageFailure>(kBlockKernel)); },
       [this] {
         stage_.clear();
         Mount(2);
         fs::remove_all(std::string(bootfix::kBootMnt) + "/zImage");
         Unmount();
       },
       61, Record('C', -61), false, true, true},
      {"the rollback cannot mount the boot partition",
       [this] { stage_.emplace_back(std::make_unique<StageFailure>("rm -f /dev/zarnboot2")); },
       [this] {
         stage_.clear();
         unlink("/dev/zarnboot2");
         ASSERT_EQ(symlink(loops_[1].c_str(), "/dev/zarnboot2"), 0);
       },
       61, Record('C', -61), false, true, true},
  };
  for (const Case &c : cases) {
    LaySystem(42000, true);
    for (const char *cache : {"/tmp/.dualhead", "/tmp/.not.dualhead"}) unlink(cache);
    LayBootPartition();
    LayPackage();
    c.breakIt();
    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater({}).status, c.status) << c.what;
    EXPECT_EQ(Progress(c.progress), c.progress) << c.what;
    EXPECT_EQ(fs::exists(kVolume + "/zarnb@ckup"), c.keepsBackup) << c.what;
    EXPECT_EQ(fs::exists(kVolume + "/zarnb@ckup.state"), c.keepsState) << c.what;
    if (c.oldSetBack) {
      EXPECT_EQ(OnBootPartition("zImage"), "old zImage") << c.what;
      EXPECT_EQ(OnBootPartition("rd.gz"), "old rd.gz") << c.what;
    }
    if (c.keepsState) {
      EXPECT_EQ(testbed::ReadFile(kVolume + "/zarnb@ckup/zImage"), "old zImage") << c.what;
    }
    c.mend();
    EXPECT_EQ(RunUpdater({}).status, 0) << c.what << ", retried";
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what << ", retried";
    EXPECT_UPDATED(c.what);
  }
}

// A volume whose folder is missing on the system disk's file system is not
// mounted (its mount point gone too, or left empty): the backup's folder is
// never made at its path, where it would fill the system disk, so the run
// leaves before the boot partition is written.
TEST_F(UpdaterProgram, AMissingVolumeFolderGetsNoBackup) {
  const struct {
    std::string volume;
    std::string onSystemDisk;  // the folder nearest to it that exists
  } cases[] = {{"/volume9", "/"}, {"/volume9/sub", "/volume9"}};
  for (const auto &c : cases) {
    fs::create_directories(c.onSystemDisk);
    testbed::LogCursor log;
    EXPECT_EQ(RunUpdater({"-v", c.volume}).status, 15) << c.volume;
    EXPECT_EQ(Progress(Record('P', -15)), Record('P', -15)) << c.volume;
    EXPECT_TRUE(HasLine(LinesUntil(log, "updater", "Failed to accomplish the update! (errno = 15)"),
                        "fail to create zarnb@ckup."))
        << c.volume;
    EXPECT_EQ(OnBootPartition("zImage"), "old zImage") << c.volume;
    EXPECT_FALSE(fs::exists(c.volume)) << c.volume;
  }
  fs::remove("/volume9");
}

// The ways through the flow that skip a part of it.
TEST_F(UpdaterProgram, UpdateVariants) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<testbed::PackageFile> extra;
    std::string record;
    bool bootWritten;
  } cases[] = {
      {"-s reports S", {"-s"}, {}, Record('S', 0), true},
      {"no flash update", {}, {{"noflashupdate", 0, false}}, Record('R', 0), false},
      {"group update", {"-g"}, {}, Record('R', 0), true},
  };
  for (const Case &c : cases) {
    LayBootPartition();
    LayPackage(c.extra);
    testbed::WriteFile(kProgress, Record('R', 0));
    EXPECT_EQ(RunUpdater(c.args).status, 0) << c.what;
    EXPECT_EQ(Progress(c.record), c.record) << c.what;
    EXPECT_EQ(testbed::ReadFile("/tmp/progress.seen").substr(0, 2), "A:")
        << c.what << ": the last run's result is gone once the run starts";
    EXPECT_EQ(OnBootPartition("zImage"), c.bootWritten ? New("zImage") : "old zImage") << c.what;
    EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup")) << c.what;
    EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup.state")) << c.what;
  }
}

// A build phase wider than 32 bits, in the package's or in the system's
// version record, is only shown: the update goes on.
TEST_F(UpdaterProgram, AWideBuildPhaseDoesNotStopTheUpdate) {
  const struct {
    const char *what, *systemPhase, *packagePhase;
  } cases[] = {
      {"package", "0", "4294967299"},
      {"system", "4294967299", "0"},
  };
  for (const auto &c : cases) {
    LaySystem(42000, false, c.systemPhase);
    LayBootPartition();
    LayPackage({}, kPkg, c.packagePhase);
    EXPECT_EQ(RunUpdater({}).status, 0) << c.what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
    EXPECT_UPDATED(c.what);
  }
}

// The package an upload left at the volume's "upd@te", unpacked by the
// account that sent it (uid 1000), run by the bare name as a search of PATH
// finds it: taken where only root can write the volume, moved aside where
// anyone can.
TEST_F(UpdaterProgram, TheBareNamedUpdaterMovesTheCallersPackageAsideOnlyWhereOthersCanWrite) {
  const std::string dir = kVolume + "/upd@te";
  const struct {
    const char *what;
    mode_t volumeMode;
    int status;
    std::string progress;
  } cases[] = {
      {"a volume only root can write", 0755, 0, Record('R', 0)},
      {"a volume anyone can write, as /tmp", 01777, 3, Record('A', -3)},
  };
  for (const auto &c : cases) {
    LayBootPartition();
    LayPackage({}, dir);
    ASSERT_EQ(lchown(dir.c_str(), 1000, 1000), 0);
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
      ASSERT_EQ(lchown(entry.path().c_str(), 1000, 1000), 0);
    }
    ASSERT_EQ(chmod(kVolume.c_str(), c.volumeMode), 0);
    EXPECT_EQ(RunAs("updater", {}, "/", dir + "/updater").status, c.status) << c.what;
    EXPECT_EQ(Progress(c.progress), c.progress) << c.what;
    EXPECT_EQ(OnBootPartition("zImage"), c.status == 0 ? New("zImage") : "old zImage") << c.what;
    EXPECT_EQ(fs::exists(dir + "/VERSION"), c.status == 0) << c.what;
    EXPECT_EQ(testbed::CountEntriesWithPrefix(kVolume, "upd@te.untrusted."), c.status == 0 ? 0 : 1)
        << c.what;
    // A package moved aside holds a copy of the program: free the volume.
    for (const auto &entry : fs::directory_iterator(kVolume)) {
      if (entry.path().filename().string().rfind("upd@te.untrusted.", 0) == 0) {
        fs::remove_all(entry.path());
      }
    }
  }
}

// Every name under a folder, with a hash of what each file holds: what a
// run changed there, if anything.
std::vector<std::string> Contents(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::string entry = e.path().string();
    if (e.is_regular_file()) {
      entry += "=" + std::to_string(std::hash<std::string>{}(testbed::ReadFile(e.path())));
    }
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a run refused on its volume leaves: 16 with A, the one line that
// says why, and the boot partition, the volume's folder and the package as
// they were.
#define EXPECT_REFUSED(result, log, refusal, volume, package, what)        \
  do {                                                                    \
    EXPECT_EQ((result).status, 16) << (what);                             \
    EXPECT_EQ(Progress(Record('A', -16)), Record('A', -16)) << (what);    \
    EXPECT_EQ(bootfix::Logged(log, refusal), 1u) << (what);               \
    EXPECT_EQ(OnBootPartition("zImage"), "old zImage") << (what);         \
    EXPECT_EQ(Contents(volume), std::vector<std::string>{}) << (what);    \
    EXPECT_EQ(Contents(kPkg), package) << (what);                         \
  } while (0)

// Where anyone but root may rename or remove root's entries in the volume's
// top folder, the run changes nothing anywhere and says why; a volume only
// root may write, and a sticky one, are updated as ever.
TEST_F(UpdaterProgram, AVolumeWhereOthersMayRenameRootsFilesGetsNothing) {
  const struct {
    const char *what;
    mode_t mode;
    uid_t owner;
    const char *refusal;  // nullptr: the update finishes
  } cases[] = {
      {"open to all", 0777, 0,
       "refused to update on /volume1 (owner 0, mode 0777): anyone may rename or remove root's "
       "files there; nothing is changed"},
      {"its group may write", 0775, 0,
       "refused to update on /volume1 (owner 0, mode 0775): its group may rename or remove root's "
       "files there; nothing is changed"},
      {"a user's", 0755, 1000,
       "refused to update on /volume1 (owner 1000, mode 0755): its owner may rename or remove "
       "root's files there; nothing is changed"},
      {"only root may write", 0755, 0, nullptr},
      {"sticky, open to all", 01777, 0, nullptr},
  };
  for (const auto &c : cases) {
    umount2(kVolume.c_str(), MNT_DETACH);
    testbed::MountTmpfs(kVolume, 64 << 20);
    ASSERT_EQ(chown(kVolume.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(kVolume.c_str(), c.mode), 0);
    LayBootPartition();
    LayPackage();
    const std::vector<std::string> package = Contents(kPkg);
    testbed::LogCursor log;
    Result r = RunUpdater({});
    if (c.refusal == nullptr) {
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
      EXPECT_UPDATED(c.what);
      continue;
    }
    EXPECT_REFUSED(r, log, c.refusal, kVolume, package, c.what);
  }
}

// An access list on path that lets uid write it (and sets the mask).
void GrantWrite(const std::string &path, uint32_t uid) {
  using acl_value::Obj;
  const std::string list = acl_value::Acl({Obj(ACL_USER_OBJ, 7), {ACL_USER, 7, uid},
                                           Obj(ACL_GROUP_OBJ, 5), Obj(ACL_MASK, 7),
                                           Obj(ACL_OTHER, 5)});
  ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
      << strerror(errno);
}

// Every folder on the way to the volume counts, as the name resolves: where
// anyone but root may rename one of them, or, inside a sticky folder, the
// next name on the way is not root's, the run changes nothing and the line
// names that folder. "/share" is a file system of its own beside
// "/volume1"; "vol" in it is root's 0755.
TEST_F(UpdaterProgram, EveryFolderOnTheWayToTheVolumeMustBeRootsAlone) {
  const std::string share = "/share", vol = share + "/vol";
  const auto line = [](const std::string &where, const std::string &how, const std::string &who) {
    return "refused to update on " + where + " (" + how + "): " + who +
           " may rename or remove root's files there; nothing is changed";
  };
  const struct {
    const char *what;
    std::vector<std::string> args;
    mode_t shareMode;
    uid_t shareOwner;
    std::function<void()> lay;  // after the share's mode; "vol" made before
    std::string volume;         // the folder the update writes in
    std::string refusal;        // empty: the update finishes
  } cases[] = {
      {"/volume1 a link to a folder in a share anyone may rename in", {}, 0777, 0,
       [&] { ASSERT_EQ(symlink(vol.c_str(), kVolume.c_str()), 0); }, vol,
       line("/share", "owner 0, mode 0777", "anyone")},
      {"-v naming a folder in that share", {"-v", vol}, 0777, 0, [] {}, vol,
       line("/share", "owner 0, mode 0777", "anyone")},
      {"a folder in a user's sticky folder", {"-v", vol}, 01777, 1000, [] {}, vol,
       line("/share", "owner 1000, mode 1777", "its owner")},
      {"a folder in a user's folder in root's sticky one", {"-v", share + "/u/vol"}, 01777, 0,
       [&] {
         fs::create_directories(share + "/u/vol");
         ASSERT_EQ(chmod((share + "/u").c_str(), 0755), 0);
         ASSERT_EQ(chown((share + "/u").c_str(), 1000, 1000), 0);
       },
       share + "/u/vol", line("/share/u", "owner 1000, mode 0755", "its owner")},
      {"a user's link in root's sticky folder", {"-v", share + "/link"}, 01777, 0,
       [&] {
         ASSERT_EQ(symlink("vol", (share + "/link").c_str()), 0);
         ASSERT_EQ(lchown((share + "/link").c_str(), 1000, 1000), 0);
       },
       vol, line("/share/link", "owner 1000, mode 0777", "its owner")},
      {"a name still free in root's sticky folder", {"-v", share + "/none"}, 01777, 0, [] {}, vol,
       line("/share/none", "owner 0, mode 1777", "anyone")},
      {"/volume1 whose access list lets a user write", {}, 0755, 0, [&] { GrantWrite(kVolume, 1000); },
       kVolume, line("/volume1", "owner 0, mode 0775", "a user or group its access list names")},
      {"the default volume", {}, 0755, 0, [] {}, kVolume, ""},
      // Started from "/": the later steps, in the package folder, write there too.
      {"a relative volume", {"-v", kVolume.substr(1)}, 0755, 0, [] {}, kVolume, ""},
      {"a relative volume too long named from \"/\"", {"-v", "././././././././././././volume1"},
       0755, 0, [] {}, kVolume,
       "refused to update on ././././././././././././volume1: named from \"/\" it is longer than "
       "31 characters; nothing is changed"},
      // Made as the backup needs it: on the volume, never on the system disk.
      {"-v naming a missing folder on the mounted volume", {"-v", kVolume + "/sub"}, 0755, 0,
       [] {
         testbed::MountTmpfs(kVolume, 64 << 20);
         ASSERT_EQ(chmod(kVolume.c_str(), 0755), 0);
       },
       kVolume + "/sub", ""},
      // Only root can replace root's link in root's sticky folder.
      {"/volume1 a link to root's link to a folder in root's sticky folder", {}, 01777, 0,
       [&] {
         ASSERT_EQ(symlink("vol", (share + "/link").c_str()), 0);
         ASSERT_EQ(symlink("share/link", kVolume.c_str()), 0);
       },
       vol, ""},
  };
  for (const auto &c : cases) {
    umount2(kVolume.c_str(), MNT_DETACH);
    fs::remove(kVolume);
    umount2(share.c_str(), MNT_DETACH);
    testbed::MountTmpfs(share, 64 << 20);
    ASSERT_EQ(chmod(share.c_str(), c.shareMode), 0);
    fs::create_directory(vol);
    ASSERT_EQ(chmod(vol.c_str(), 0755), 0);
    if (c.volume == kVolume) {
      testbed::MountTmpfs(kVolume, 64 << 20);
      ASSERT_EQ(chmod(kVolume.c_str(), 0755), 0);
    }
    c.lay();
    ASSERT_EQ(chown(share.c_str(), c.shareOwner, c.shareOwner), 0);
    LayBootPartition();
    LayPackage();
    const std::vector<std::string> package = Contents(kPkg);
    testbed::LogCursor log;
    Result r = RunUpdater(c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
      EXPECT_EQ(OnBootPartition("zImage"), New("zImage")) << c.what;
      EXPECT_TRUE(fs::exists(c.volume + "/checksum.zarn")) << c.what;
      continue;
    }
    EXPECT_REFUSED(r, log, c.refusal, c.volume, package, c.what);
  }
  umount2(share.c_str(), MNT_DETACH);
  fs::remove(kVolume);
  testbed::MountTmpfs(kVolume, 64 << 20);
}

// A relative volume is named from the folder the updater runs in; one that
// has no name from "/" (removed) leaves the way to the volume unknown, and
// the later steps in the package folder would reach another: refused before
// anything changes.
TEST_F(UpdaterProgram, ARelativeVolumeFromARemovedFolderIsRefused) {
  const std::string gone = "/tmp/gone";
  fs::create_directories(gone);
  const std::vector<std::string> package = Contents(kPkg);
  testbed::LogCursor log;
  Result r = RunAs("/bin/sh", {"-c", "cd " + gone + " && rmdir " + gone + " && exec " + kPkg +
                                         "/updater -v volume1"});
  EXPECT_REFUSED(r, log,
                 "refused to update on volume1: the current folder cannot be named from \"/\" "
                 "(No such file or directory); nothing is changed",
                 kVolume, package, "run from a removed folder");
}

// Started by a relative path with a folder, from the folder above the
// package, the updater finds its package every time it enters it.
TEST_F(UpdaterProgram, ARelativeProgramPathFindsThePackage) {
  EXPECT_EQ(RunAs("./pkg/updater", {}, "/tmp").status, 0);
  EXPECT_UPDATED("./pkg/updater");
}

// An update cut after the boot partition was written (killed while it
// staged): the next run puts the old set back from the backup before it
// starts over, and never backs the new images up.
TEST_F(UpdaterProgram, ACutUpdateIsStartedOverFromTheOldSet) {
  LaySystem(42000, true);
  {
    StageFailure killed("kill -9 $PPID");
    EXPECT_EQ(RunUpdater({}).status, 128 + SIGKILL);
  }
  EXPECT_EQ(OnBootPartition("zImage"), New("zImage"));
  EXPECT_EQ(testbed::ReadFile(kVolume + "/zarnb@ckup/zImage"), "old zImage");
  // The package changed in between: the next run installs this one.
  LayPackage({{"extra.txt", 10}});
  testbed::LogCursor log;
  EXPECT_EQ(RunUpdater({}).status, 0);
  EXPECT_UPDATED("after the cut");
  EXPECT_EQ(bootfix::Logged(log, "found the backup of an unfinished update, restoring /dev/zarnboot2"),
            1u);
  EXPECT_EQ(bootfix::Logged(log, "Copying file [/volume1/zarnb@ckup/zImage] as [/tmp/bootmnt/zImage], "
                                 "result[0]"),
            1u);
}

// The pre-update check removes its result file and writes it again: a local
// user who makes the file in between (the run is held there) must not own
// the answer the administrator is shown.
TEST_F(UpdaterProgram, TheLocalUserCannotOwnThePreCheckAnswer) {
  const char kResult[] = "/tmp/customized_reason";
  fs::create_directories(kPkg + "/texts/enu");
  testbed::WriteFile(kPkg + "/texts/enu/strings", "incompatible_desc=\"INC\"\n");
  bool planted = false;
  cut::TraceResult r = cut::TraceRun(
      {kPkg + "/updater", "-p"}, kOutput, [&](const cut::SysEvent &ev) {
        if (planted || !ev.exit || ev.kind != cut::SysKind::kUnlink || ev.path != kResult) {
          return false;
        }
        planted = testbed::RunAsNobody([&] {
                    testbed::WriteFile(kResult, "can_continue=yes\nreason=<b>theirs</b>\n");
                    return chmod(kResult, 0666);
                  }) == 0;
        return false;
      });
  ASSERT_TRUE(planted);
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(lstat(kResult, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testbed::ReadFile(kResult), "can_continue=yes\nreason=\n");
}

// On a volume anyone may write, the local user puts something of theirs at
// a name the run is about to write, at the moment it makes that name (the
// run is held there): the run moves it aside and makes its own, and the
// staged archive and its list end up root's own, nobody else's to change.
TEST_F(UpdaterProgram, WhatTheLocalUserPutsAtAStagedNameIsNeverWrittenThrough) {
  const std::string archive = kVolume + "/ZarnUpgrade.tar", list = kVolume + "/checksum.zarn";
  const struct {
    const char *what;
    std::string when;  // the file whose making the run is held at
    std::function<int()> plant;
    std::string theirs;  // where what they planted lies afterwards, inside the volume
  } cases[] = {
      {"their file at the unpacked archive", archive,
       [&] {
         testbed::WriteFile(archive, "theirs");
         return chmod(archive.c_str(), 0666);
       },
       ""},
      {"their folder at the archive's list", list,
       [&] {
         if (mkdir(list.c_str(), 0777) != 0) return 1;
         testbed::WriteFile(list + "/mine", "theirs");
         return 0;
       },
       "checksum.zarn.untrusted."},
  };
  for (const auto &c : cases) {
    umount2(kVolume.c_str(), MNT_DETACH);
    testbed::MountTmpfs(kVolume, 64 << 20);
    ASSERT_EQ(chmod(kVolume.c_str(), 01777), 0);
    LayBootPartition();
    LayPackage();
    ASSERT_EQ(system(("xz -dc " + kPkg + "/hda1.tgz > /tmp/unpacked.tar").c_str()), 0);
    bool planted = false;
    cut::TraceResult r = cut::TraceRun({kPkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
      // The list is written under a temporary name beside it first.
      bool at = c.when == archive ? ev.path == archive
                                  : ev.path.rfind(kVolume + "/", 0) == 0 && ev.path != list &&
                                        ev.path.find("checksum.zarn") != std::string::npos;
      if (!planted && !ev.exit && ev.kind == cut::SysKind::kCreate && at) {
        planted = testbed::RunAsNobody(c.plant) == 0;
      }
      return false;
    });
    ASSERT_TRUE(planted) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
    for (const std::string &path : {archive, list}) {
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.what << ": " << path;
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) << c.what << ": " << path;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what << ": " << path;
    }
    EXPECT_EQ(testbed::ReadFile(archive), testbed::ReadFile("/tmp/unpacked.tar")) << c.what;
    EXPECT_NE(testbed::ReadFile(list).find(" ZarnUpgrade.tar "), std::string::npos) << c.what;
    if (!c.theirs.empty()) {
      int found = 0;
      for (const auto &e : fs::directory_iterator(kVolume)) {
        const std::string name = e.path().filename();
        if (name.rfind(c.theirs, 0) == 0 && testbed::ReadFile(e.path().string() + "/mine") == "theirs") ++found;
      }
      EXPECT_EQ(found, 1) << c.what << ": their folder moved aside whole";
    }
  }
}

// A cut run's record names a package folder inside a folder of the volume
// that others may rename in (0777, no sticky bit). While the next run moves
// the payload back (held at the rename), the local user renames that folder
// aside and puts a link to a folder of root's at its name: the payload goes
// back into the folder the run opened, never through the link.
TEST_F(UpdaterProgram, APayloadMovedBackNeverFollowsAFolderSwappedForALink) {
  const std::string shared = kVolume + "/shared", pkgA = shared + "/pkgA",
                    rootOnly = "/tmp/root-only";
  fs::create_directories(pkgA);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  fs::remove_all(rootOnly);
  fs::create_directories(rootOnly);
  ASSERT_EQ(chmod(rootOnly.c_str(), 0755), 0);
  testbed::WriteFile(kVolume + "/ZarnUpgrade.tar.gz", "the archive of A");
  testbed::WriteFile(kVolume + "/ZarnUpgrade.moved",
                     "zarnmoved 1\n" + pkgA + "\nhda1.tgz ZarnUpgrade.tar.gz\nend\n");
  bool swapped = false;
  cut::TraceResult r = cut::TraceRun({kPkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
    if (!swapped && !ev.exit && ev.kind == cut::SysKind::kRename &&
        ev.path2 == pkgA + "/hda1.tgz") {
      swapped = SwapForLink(pkgA, pkgA + ".theirs", rootOnly) == 0;
    }
    return false;
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0));
  EXPECT_FALSE(fs::exists(rootOnly + "/hda1.tgz")) << "root wrote through their link";
  EXPECT_EQ(testbed::ReadFile(pkgA + ".theirs/hda1.tgz"), "the archive of A");
}

// The run's own package folder, entered and checked at the start, is the
// one it works on to the end. While the run is held at a step, the local
// user, who may rename beside the folder (a folder open to all without the
// sticky bit, on the volume's file system or another), moves it aside and
// puts a link to a folder only root may write at its name: the run enters,
// reads, unpacks and moves nothing through the link, and what lies in that
// folder stays where it is.
TEST_F(UpdaterProgram, ThePackageFolderSwappedForALinkIsNeverFollowed) {
  const std::string rootOnly = "/tmp/root-only";
  auto made = [](const std::string &path) {
    return [path](const cut::SysEvent &ev) {
      return ev.kind == cut::SysKind::kCreate && ev.path == path;
    };
  };
  const struct {
    const char *what;
    std::string shared;  // the folder open to all that holds the package
    std::function<bool(const cut::SysEvent &)> held;  // the step the swap is made at
  } cases[] = {
      {"on the volume, before the flash phase enters it again", kVolume + "/shared",
       made("/tmp/manutil.calls")},
      {"on the volume, as the archive is unpacked", kVolume + "/shared",
       made(kVolume + "/ZarnUpgrade.tar")},
      {"on another file system, as a payload is moved out", "/tmp/shared",
       made(kVolume + "/.ZarnUpgrade.moved.tmp")},
  };
  for (const auto &c : cases) {
    const std::string &shared = c.shared;
    const std::string pkg = shared + "/pkg";
    umount2(kVolume.c_str(), MNT_DETACH);
    testbed::MountTmpfs(kVolume, 64 << 20);
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    fs::remove_all(rootOnly);
    fs::create_directories(rootOnly + "/packages");
    testbed::WriteFile(rootOnly + "/packages/secret", "root's");
    testbed::WriteFile(rootOnly + "/indexdb.txz", "root's index");
    ASSERT_EQ(system(("echo roots | xz > " + rootOnly + "/hda1.tgz").c_str()), 0);
    const std::string rootsArchive = testbed::ReadFile(rootOnly + "/hda1.tgz");
    LayBootPartition();
    LayPackage({{"packages/pkg.spk", 64, false}, {"indexdb.txz", 64, false}}, pkg);
    const std::string index = testbed::ReadFile(pkg + "/indexdb.txz");
    ASSERT_EQ(system(("xz -dc " + pkg + "/hda1.tgz > /tmp/unpacked.tar").c_str()), 0);
    int swapped = -1;
    cut::TraceResult r = cut::TraceRun({pkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
      if (swapped == -1 && !ev.exit && c.held(ev)) {
        swapped = SwapForLink(pkg, pkg + ".theirs", rootOnly);
      }
      return false;
    });
    ASSERT_EQ(swapped, 0) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(Progress(Record('R', 0)), Record('R', 0)) << c.what;
    EXPECT_EQ(OnBootPartition("zImage"), New("zImage")) << c.what;
    EXPECT_TRUE(testbed::ReadFile(kVolume + "/ZarnUpgrade.tar") == testbed::ReadFile("/tmp/unpacked.tar"))
        << c.what << ": the package's archive is staged";
    EXPECT_TRUE(fs::exists(kVolume + "/ZarnUpgradePackages/pkg.spk")) << c.what;
    EXPECT_EQ(testbed::ReadFile(kVolume + "/ZarnUpgradeIndexdb.txz"), index) << c.what;
    EXPECT_EQ(testbed::ReadFile(rootOnly + "/hda1.tgz"), rootsArchive) << c.what;
    EXPECT_EQ(testbed::ReadFile(rootOnly + "/packages/secret"), "root's") << c.what;
    EXPECT_EQ(testbed::ReadFile(rootOnly + "/indexdb.txz"), "root's index") << c.what;
    fs::remove_all(shared);
  }
}

// Runs body in a child as the package's owner (uid and gid 1000): 0 when
// it could.
int AsOwner(const std::function<bool()> &body) {
  return testbed::RunAs(1000, [&] { return body() ? 0 : 1; });
}

// A payload goes back into a package folder its owner (uid 1000) may rename
// in, on another file system, through a fresh folder root makes there. As
// root makes it (held right after the make), the owner renames a private
// folder of root's (0700) that stands in the package over it: root writes
// nothing into that folder and leaves its mode as it was.
TEST_F(UpdaterProgram, AFolderSwappedInAfterRootMadeItsOwnIsNeverUsed) {
  const std::string temp = kPkg + "/.packages.tmp", secret = kPkg + "/private";
  fs::create_directories(kVolume + "/ZarnUpgradePackages");
  testbed::WriteFile(kVolume + "/ZarnUpgradePackages/pkg.spk", "a package");
  testbed::WriteFile(kVolume + "/ZarnUpgrade.moved",
                     "zarnmoved 1\n" + kPkg + "\npackages ZarnUpgradePackages\nend\n");
  fs::create_directories(secret);
  ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
  testbed::WriteFile(secret + "/lost", "root's private bytes");
  struct stat before;
  ASSERT_EQ(stat(secret.c_str(), &before), 0);
  ASSERT_EQ(chown(kPkg.c_str(), 1000, 1000), 0);
  int swapped = -1;
  cut::TraceResult r = cut::TraceRun({kPkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
    if (swapped == -1 && ev.exit && ev.kind == cut::SysKind::kMkdir && ev.path == temp) {
      swapped = AsOwner([&] { return rename(secret.c_str(), temp.c_str()) == 0; });
    }
    return false;
  });
  ASSERT_EQ(swapped, 0) << "the owner could not swap the folder";
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> found;  // where root's private folder lies, with what it holds
  for (const auto &e : fs::recursive_directory_iterator(kPkg)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0 || st.st_ino != before.st_ino) continue;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    for (const auto &in : fs::directory_iterator(e.path())) found.push_back(in.path().filename());
  }
  EXPECT_EQ(found, std::vector<std::string>{"lost"});
}

// The package's owner (uid 1000), whose package lies on the volume, may
// rename the archive a rename staged in a sticky volume: right after the
// move they put a FIFO at its name. The run never waits in an open of it:
// it fails the staging and rolls back. The watchdog only bounds a run that
// would wait for ever, and shows whether it did.
TEST_F(UpdaterProgram, AFifoAtTheStagedArchiveHoldsNothingUp) {
  const std::string pkg = kVolume + "/pkg", staged = kVolume + "/ZarnUpgrade.tar.gz";
  LayPackage({}, pkg);
  // Too little room left to unpack on: the archive is moved.
  struct statvfs vfs;
  ASSERT_EQ(statvfs(kVolume.c_str(), &vfs), 0);
  int filler = open((kVolume + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(filler, 0);
  EXPECT_EQ(posix_fallocate(filler, 0, static_cast<off_t>(vfs.f_bavail * vfs.f_bsize - (6 << 20))), 0);
  close(filler);
  for (const auto &e : fs::recursive_directory_iterator(pkg)) {
    ASSERT_EQ(lchown(e.path().c_str(), 1000, 1000), 0);
  }
  ASSERT_EQ(lchown(pkg.c_str(), 1000, 1000), 0);
  int planted = -1;
  std::promise<void> ended;
  std::atomic<bool> waited{false};
  std::thread watchdog([&, done = ended.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
    // Succeeds only while a reader is in the open, which it then lets go.
    int fd = open(staged.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      waited = true;
      close(fd);
    }
  });
  cut::TraceResult r = cut::TraceRun({pkg + "/updater"}, kOutput, [&](const cut::SysEvent &ev) {
    if (planted == -1 && ev.exit && ev.kind == cut::SysKind::kRename && ev.path2 == staged) {
      planted = AsOwner([&] {
        return rename(staged.c_str(), (pkg + "/theirs.tgz").c_str()) == 0 &&
               mkfifo(staged.c_str(), 0666) == 0;
      });
    }
    return false;
  });
  ended.set_value();
  watchdog.join();
  ASSERT_EQ(planted, 0) << "the owner could not plant the FIFO";
  EXPECT_FALSE(waited) << "the run waited in the open of the FIFO";
  EXPECT_EQ(r.status, 26);
  EXPECT_EQ(Progress(Record('C', -26)), Record('C', -26));
  EXPECT_EQ(OnBootPartition("zImage"), "old zImage");
}

// A run that fails never reads as a success, whatever the local user put at
// the status files or holds on them: the last record is the failure's, and
// both files are root's own.
TEST_F(UpdaterProgram, AFailedRunNeverReadsAsSuccessWhateverTheLocalUserHolds) {
  const char kMessage[] = "/tmp/update.message";
  const struct {
    const char *name;
    bool theirs;  // their files, else root's of the last run
    int lock;     // held by the local user throughout, or 0
  } cases[] = {
      {"their files", true, 0},
      {"their files, locked by them", true, LOCK_EX},
      {"root's files of a successful run, read-locked by them", false, LOCK_SH},
  };
  LaySystem(7000, false);  // refused by the version gate: 20
  for (const auto &c : cases) {
    for (const char *path : {kProgress, kMessage}) unlink(path);
    auto lay = [&] {
      testbed::WriteFile(kProgress, Record('R', 0));
      testbed::WriteFile(kMessage, "extramsg=\"All done.\"\n");
      return chmod(kProgress, c.theirs ? 0666 : 0644) == 0 && chmod(kMessage, c.theirs ? 0666 : 0644) == 0
                 ? 0
                 : 1;
    };
    ASSERT_EQ(c.theirs ? testbed::RunAsNobody(lay) : lay(), 0) << c.name;
    std::unique_ptr<testbed::NobodyHold> hold;
    if (c.lock != 0) {
      hold = std::make_unique<testbed::NobodyHold>([&c] {
        int fd = open(kProgress, O_RDONLY);
        return fd >= 0 && flock(fd, c.lock) == 0;
      });
      ASSERT_TRUE(hold->Taken()) << c.name;
    }
    EXPECT_EQ(RunUpdater({}).status, 20) << c.name;
    EXPECT_EQ(Progress(Record('A', -20)), Record('A', -20)) << c.name;
    EXPECT_EQ(testbed::ReadFile(kMessage), "extramsg=\"Please upgrade to ZEM 6.0-7321 first.\"\n")
        << c.name;
    for (const char *path : {kProgress, kMessage}) {
      struct stat st;
      ASSERT_EQ(lstat(path, &st), 0) << c.name;
      EXPECT_EQ(st.st_uid, 0u) << c.name << " " << path;
      EXPECT_EQ(st.st_mode & 07022, 0u) << c.name << " " << path;
    }
  }
}

}  // namespace
