// The updater program run the way its caller runs it: from inside an
// unpacked package folder, with the boot partitions on loop devices, the
// system partition as an ext4 image at "/dev/md0" and "/volume1" a tmpfs.
// Shared by the program's tests.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "testbed/update_package.h"

namespace updater_program {

namespace fs = std::filesystem;

inline const std::string kPkg = "/tmp/pkg";
inline const std::string kVolume = "/volume1";
inline const char kProgress[] = "/tmp/update.progress";
inline const char kUpdateLog[] = "/var/log/zarnupdate.log";
inline const char kOutput[] = "/tmp/updater.out";
inline const char kNoRecord[] = "<missing>";
constexpr size_t kImageSize = 3000;
// The size of the package's images; a test of big images sets it.
inline size_t gImageSize = kImageSize;

struct Result {
  int status;
  std::string out;
};

// Starts the updater as argv0 from the folder cwd with args and waits: its
// exit status (or 128 plus the signal) and what it printed. The program run
// is argv0 unless another is named, as a search of PATH would find it.
inline Result RunAs(const std::string &argv0, const std::vector<std::string> &args,
             const std::string &cwd = "/", const std::string &path = "") {
  std::string program = argv0;
  std::vector<char *> argv{program.data()};
  std::vector<std::string> words = args;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(kOutput, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(path.empty() ? argv[0] : path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          testbed::ReadFile(kOutput)};
}

// The package's updater, under the name `name`.
inline Result RunUpdater(const std::vector<std::string> &args, const std::string &name = "updater") {
  return RunAs(kPkg + "/" + name, args);
}

// Each expected line is the start of the line at its place.
inline void ExpectLinesStartWith(const std::vector<std::string> &lines,
                          const std::vector<std::string> &starts, const std::string &what) {
  ASSERT_EQ(lines.size(), starts.size()) << what;
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, starts[i].size()), starts[i]) << what;
  }
}

// The module's lines once its line `last` has come.
inline std::vector<std::string> LinesUntil(const testbed::LogCursor &log, const std::string &module,
                                    const std::string &last) {
  log.Matching(
      [&](const testbed::LogRecord &r) { return testbed::AfterModulePrefix(r.text, module) == last; },
      1);
  return log.TextsOf(module);
}

inline bool HasLine(const std::vector<std::string> &lines, const std::string &start) {
  for (const std::string &line : lines) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

inline std::string Record(char stage, int value) {
  return std::string(1, stage) + ":" + std::to_string(value) + ":      ";
}

// The last record at the start of the progress file; a longer earlier one
// leaves its tail behind it.
inline std::string Progress(const std::string &expected) {
  return testbed::ReadFile(kProgress).substr(0, expected.size());
}

inline std::string LastLogLine() {
  std::string log = testbed::ReadFile(kUpdateLog);
  if (log.empty() || log.back() != '\n') return log;
  log.pop_back();
  return log.substr(log.rfind('\t') + 1);
}

inline std::string VersionFile(const std::string &product, int build,
                               const std::string &phase = "0") {
  return "majorversion=\"7\"\nminorversion=\"" + product.substr(2) + "\"\nbuildphase=\"" + phase +
         "\"\nproductversion=\"" + product + "\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\n";
}

class UpdaterProgram : public bootfix::BootPartitions {
 protected:
  void SetUp() override {
    BootPartitions::SetUp();
    for (const char *path : {kProgress, kUpdateLog, "/tmp/.dualhead", "/tmp/.not.dualhead"}) {
      unlink(path);
    }
    fs::create_directories("/initrd");
    LaySystem(42000, false);
    ASSERT_TRUE(systemPartition_.Ready());
    testbed::MountTmpfs(kVolume, 64 << 20);
    LayBootPartition();
    LayPackage();
  }
  void TearDown() override {
    umount2(kVolume.c_str(), MNT_DETACH);
    BootPartitions::TearDown();
  }

  static void LaySystem(int build, bool dualHead, const std::string &phase = "0") {
    fs::create_directories("/etc.defaults");
    testbed::WriteFile("/etc.defaults/VERSION", VersionFile("7.1", build, phase));
    testbed::WriteFile("/etc.defaults/zarninfo.conf",
                       std::string("unique=\"zarn_x86_test\"\nsupportraid=\"yes\"\n") +
                           (dualHead ? "support_dual_head=\"yes\"\n" : ""));
  }

  void LayBootPartition() {
    Mount(2);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.zarn"}) {
      testbed::WriteFile(std::string(bootfix::kBootMnt) + "/" + name, std::string("old ") + name);
    }
    Unmount();
  }

  // The package as the builder writes it: images of kImageSize bytes, the
  // system archive, the program itself and the maker's tool, all listed.
  static void LayPackage(const std::vector<testbed::PackageFile> &extra = {},
                         const std::string &dir = kPkg, const std::string &phase = "0") {
    fs::create_directories("/tmp/sysroot/etc");
    testbed::WriteFile("/tmp/sysroot/etc/release", "7.2\n");
    ASSERT_EQ(system("tar -cJf /tmp/hda1.tgz -C /tmp/sysroot ."), 0);
    // The maker's tool records how it was called and what the progress
    // record said by then.
    testbed::UpdatePackage package{
        dir,
        "unique=\"zarn_x86_test\"\n" + VersionFile("7.2", 42100, phase) +
            "extractsize=\"100\"\npackageextractsize=\"0\"\n"
            "indexdbextractsize=\"0\"\nzarnhdpackimgextractsize=\"0\"\n",
        {{"zImage", gImageSize},
         {"rd.gz", gImageSize},
         {"grub_cksum.zarn", kImageSize},
         {"hda1.tgz", 0, true, "/tmp/hda1.tgz"},
         {"updater", 0, true, UPDATER_PATH},
         {"updater_manutil", 0, true, MANUTIL_PATH}}};
    package.files.insert(package.files.end(), extra.begin(), extra.end());
    testbed::WriteUpdatePackage(package);
  }

  static std::string New(const std::string &name) {
    return testbed::PackageFileContent(name, name == "grub_cksum.zarn" ? kImageSize : gImageSize,
                                       "new");
  }

  std::string OnBootPartition(const std::string &name, int part = 2) {
    Mount(part);
    std::string content = testbed::ReadFile(std::string(bootfix::kBootMnt) + "/" + name);
    Unmount();
    return content;
  }

  updater_test::LoopDisk systemPartition_{"/tmp/md0.img", 131072, "/dev/md0"};
  std::vector<std::unique_ptr<class StageFailure>> stage_;
};
// What a finished update leaves: the new set, its record, no backup and no
// state of an unfinished update.
#define EXPECT_UPDATED(what)                                                    \
  do {                                                                          \
    EXPECT_EQ(OnBootPartition("zImage"), New("zImage")) << what;                \
    EXPECT_EQ(OnBootPartition("rd.gz"), New("rd.gz")) << what;                  \
    EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup")) << what;                  \
    EXPECT_FALSE(fs::exists(kVolume + "/zarnb@ckup.state")) << what;            \
  } while (0)

// A stand-in "/bin/mount" for the System Migration copy's mount of the
// system partition, which comes after the boot partition was written: it
// does `action` to the boot partition and fails, so the update rolls back
// into whatever the action left.
class StageFailure {
 public:
  explicit StageFailure(const std::string &action) {
    if (!fs::exists(kRealMount)) fs::copy_file("/bin/mount", kRealMount);
    testbed::WriteScript("/bin/mount", "#!/bin/sh\n" + action + "\nexit 32\n");
  }
  ~StageFailure() { Mend(); }
  static void Mend() {
    if (fs::exists(kRealMount)) {
      fs::copy_file(kRealMount, "/bin/mount", fs::copy_options::overwrite_existing);
    }
  }
  static constexpr const char *kRealMount = "/tmp/mount.real";
};

// The local user moves folder aside and puts a link to target at its name:
// 0 when they could.
inline int SwapForLink(const std::string &folder, const std::string &aside,
                       const std::string &target) {
  return testbed::RunAsNobody([&] {
    return rename(folder.c_str(), aside.c_str()) == 0 &&
                   symlink(target.c_str(), folder.c_str()) == 0
               ? 0
               : 1;
  });
}

// Puts a folder where the second boot partition's kernel was, so it cannot
// be written back.
inline const char kBlockKernel[] =
    "mkdir -p /run/boot2 && /tmp/mount.real /dev/zarnboot2 /run/boot2 && "
    "rm -f /run/boot2/zImage && mkdir -p /run/boot2/zImage/in-the-way; umount /run/boot2";

}  // namespace updater_program
