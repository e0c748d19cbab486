// Freeze and thaw for real: ext4 images on loop devices, mounted inside the
// sandbox, frozen by the commands while a writer waits on them. Each command
// runs in a process of its own, as the daemon runs it, so a test process
// that holds frozen file systems never crashes with them: its tear-down
// thaws them whatever happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "freeze_hold.h"
#include "request_frame.h"
#include "tessard.h"
#include "testbed/files.h"
#include "testbed/guest_system.h"
#include "testbed/loop_device.h"
#include "testbed/process.h"
#include "testbed/project_trees.h"

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr const char* kOne = "/run/freeze/one";
constexpr const char* kTwo = "/run/freeze/two words";  // mountinfo writes it "two\040words"
constexpr const char* kAgain = "/run/freeze/again";    // "one" once more, by another name
constexpr const char* kDiskLink = "/run/freeze/disk-link";
constexpr const char* kReasonFile = "/tmp/.orva.freeze.reason";
constexpr const char* kServiceRecord = "/run/servicectl.record";
const char* const kTestMounts[] = {kAgain, kTwo, kOne};
// "/tmp" is one of them only in the tests that put it on an image.
const char* const kThawedByTests[] = {kAgain, kTwo, kOne, "/tmp"};

void Shell(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// Mounts an ext4 image on a loop device that goes with the mount.
void MountImage(const std::string& image, const std::string& mountPoint) {
  std::string cmd;
  std::string node = testbed::OnAFreeLoop([&](const std::string& loop) {
    cmd = "mount -o loop=" + loop + " '" + image + "' '" + mountPoint + "' 2>/dev/null";
    return system(cmd.c_str()) == 0;
  });
  ASSERT_FALSE(node.empty()) << cmd;
}

// Undoes every freeze of the test's own file systems; the number undone.
int ThawTestMounts() {
  int thawed = 0;
  for (const char* path : kThawedByTests) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (int i = 0; i < 64 && ioctl(fd, FITHAW, 0) == 0; ++i) ++thawed;
    close(fd);
  }
  return thawed;
}

// Only the sandbox's own kinds of mount and the test's images may be seen
// by a freeze: none of them is anything the machine runs on.
void ExpectOnlyUnfreezableMountsBesidesOurs() {
  static const std::set<std::string> kSafe = {"overlay", "tmpfs", "proc", "sysfs", "devtmpfs",
                                              "devpts"};
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f, mountPoint, type;
    for (int i = 0; i < 5; ++i) fields >> f;
    mountPoint = f;
    while (fields >> f && f != "-") {
    }
    fields >> type;
    std::string source;
    fields >> source;
    bool ours = type == "ext4" && (mountPoint.rfind("/run/freeze/", 0) == 0 ||
                                   (mountPoint == "/tmp" && source.rfind("/dev/loop", 0) == 0));
    ASSERT_TRUE(kSafe.count(type) || ours) << "refusing to freeze: " << line;
  }
}

CommandFrame Request(uint32_t command, const std::string& data, uint32_t version = 1) {
  return cmdtest::Request(command, data, version);
}

std::string Reason(int reason) { return "{\"freeze_reason\": " + std::to_string(reason) + "}"; }

// One command in a process of its own; prepare runs there first.
class CommandProcess {
 public:
  CommandProcess(CommandFrame request, const std::function<void()>& prepare = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      if (prepare) prepare();
      TessardDispatch(&request);
      ssize_t n = write(fds[1], &request, sizeof request);
      _exit(n == static_cast<ssize_t>(sizeof request) ? 0 : 1);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~CommandProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Still running after wait.
  bool Pending(Ms wait) {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  // The answered frame; mtype 0 when none came within wait.
  CommandFrame Answer(Ms wait = 20000ms) {
    CommandFrame f;
    memset(&f, 0, sizeof f);
    if (Pending(wait) || read(fd_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
      memset(&f, 0, sizeof f);
      return f;  // a hung command is killed with the object
    }
    if (waitpid(pid_, nullptr, 0) == pid_) pid_ = 0;
    return f;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

CommandFrame Command(uint32_t command, const std::string& data,
                 const std::function<void()>& prepare = {}) {
  return CommandProcess(Request(command, data), prepare).Answer();
}

std::string Text(const CommandFrame& f) {
  const char* text = reinterpret_cast<const char*>(f.frame.dataBuf);
  return std::string(text, strnlen(text, sizeof f.frame.dataBuf));
}

// Expects a handled command whose answer is text, its NUL counted.
void ExpectAnswer(const CommandFrame& f, const std::string& text) {
  EXPECT_EQ(f.frame.mtype, 77);
  EXPECT_EQ(f.frame.isSuccess, 1u) << "errCode " << f.frame.errCode;
  EXPECT_EQ(Text(f), text);
  EXPECT_EQ(f.frame.dataOutLen, text.size() + 1);
}

// A process that writes data to path and syncs it; it blocks while the file
// system is frozen.
class Writer {
 public:
  Writer(const std::string& path, const std::string& data) : path_(path), data_(data) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                fsync(fd) == 0 && close(fd) == 0;
      _exit(ok ? 0 : 1);
    }
  }
  ~Writer() {
    if (pid_ <= 0) return;
    ThawTestMounts();  // a writer blocked by a freeze cannot be killed before
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Blocked(Ms wait = 300ms) {
    std::this_thread::sleep_for(wait);
    return waitpid(pid_, &status_, WNOHANG) == 0;
  }
  // Ended well within wait, and its data is on disk.
  bool Finished(Ms wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = 0;
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0 && testbed::ReadFile(path_) == data_;
  }

 private:
  std::string path_, data_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The messages on the console since the cursor, after "guest_fs_freeze:N "
// and without their newline.
class Console {
 public:
  Console() : start_(testbed::ReadFile(getenv("SANDBOX_CONSOLE")).size()) {}
  std::vector<std::string> Messages() const {
    std::istringstream in(testbed::ReadFile(getenv("SANDBOX_CONSOLE")).substr(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" guest_fs_freeze:");
      size_t text = at == std::string::npos ? at : line.find(' ', at + 1);
      out.push_back(text == std::string::npos ? "<unprefixed> " + line : line.substr(text + 1));
    }
    return out;
  }
  bool Has(const std::string& message) const {
    for (const std::string& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  size_t start_;
};

class FsFreeze : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("mkdir -p /run/freeze/one '/run/freeze/two words' /run/freeze/again /usr/zarn/sbin");
    for (const char* path : {kDiskLink, kServiceRecord, kReasonFile}) unlink(path);
    // The images lie on "/run", which no freeze takes.
    MakeImage("/run/freeze/one.img");
    MakeImage("/run/freeze/two.img");
    // util-linux attaches loop mounts with autoclear: unmounting detaches.
    MountImage("/run/freeze/one.img", kOne);
    MountImage("/run/freeze/two.img", kTwo);
    // The same file system again, under another source name.
    std::string device = Source(kOne);
    ASSERT_EQ(symlink(device.c_str(), kDiskLink), 0);
    ASSERT_EQ(mount(kDiskLink, kAgain, "ext4", 0, nullptr), 0) << strerror(errno);
    ExpectOnlyUnfreezableMountsBesidesOurs();
    testbed::WriteFile("/usr/zarn/sbin/zarnservicectl",
                       std::string("#!/bin/sh\necho \"$1 $2\" >> ") + kServiceRecord + "\n");
    chmod("/usr/zarn/sbin/zarnservicectl", 0755);
  }
  void TearDown() override {
    ThawTestMounts();
    for (const char* path : kTestMounts) Unmount(path);
  }
  static void MakeImage(const std::string& image) {
    Shell("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image + "'");
  }
  // Takes off every mount stacked on path.
  static void Unmount(const char* path) {
    for (int i = 0; i < 4; ++i) {
      if (umount2(path, 0) != 0 && umount2(path, MNT_DETACH) != 0) return;  // none left
    }
  }
  // The "major:minor" of the file system at path, as mountinfo writes it.
  static std::string Device(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return "?";
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  }
  static std::string Source(const char* mountPoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f, mp;
      for (int i = 0; i < 5; ++i) fields >> mp;
      if (mp != mountPoint) continue;
      while (fields >> f && f != "-") {
      }
      fields >> f >> f;
      return f;
    }
    return "";
  }
  static std::string Services() { return testbed::ReadFile(kServiceRecord); }
};

TEST_F(FsFreeze, FrozenUntilTheSameReasonThaws) {
  Console console;
  ExpectAnswer(Command(CMD_GUEST_FS_FREEZE, Reason(3)), "{ \"success\": true }");
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "{ \"freeze_reason\": 3 }");
  EXPECT_EQ(Services(), "--stop syslog-ng\n");
  // Every image, the one whose mount point has a blank included, once each.
  EXPECT_TRUE(console.Has("Freezed filesystem /run/freeze/one"));
  EXPECT_TRUE(console.Has("Freezed filesystem /run/freeze/two words"));
  EXPECT_FALSE(console.Has("Freezed filesystem /run/freeze/again"));
  Writer one("/run/freeze/one/data", "kept one"), two("/run/freeze/two words/data", "kept two");
  EXPECT_TRUE(one.Blocked());
  EXPECT_TRUE(two.Blocked(0ms));

  // Held: another freeze and a thaw for another reason are refused.
  ExpectAnswer(Command(CMD_GUEST_FS_FREEZE, Reason(5)),
               "{ \"success\": false, \"freeze_reason\": 3 }");
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(4)), "{ \"success\": false, \"freeze_reason\": 3 }");
  EXPECT_TRUE(one.Blocked());
  EXPECT_EQ(Services(), "--stop syslog-ng\n");

  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(3)), "{ \"success\": true }");
  EXPECT_TRUE(one.Finished());
  EXPECT_TRUE(two.Finished());
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");
  EXPECT_EQ(Services(), "--stop syslog-ng\n--start syslog-ng\n");
  EXPECT_TRUE(console.Has("Unfreezed filesystem /run/freeze/two words"));
  // Nothing held: a thaw for any reason runs and succeeds.
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(8)), "{ \"success\": true }");
  EXPECT_EQ(ThawTestMounts(), 0);
}

// A folder that a local user made at the reason's name in "/tmp" would make
// every freeze fail to record its reason: it is moved aside, and the reason
// is root's file.
TEST_F(FsFreeze, FolderALocalUserMadeAtTheReasonIsMovedAside) {
  struct Tidy {
    ~Tidy() { rmdir(kReasonFile); }  // whatever a failed run leaves, for the next test
  } tidy;
  ASSERT_EQ(testbed::RunAsNobody([] { return mkdir(kReasonFile, 0755); }), 0);
  ExpectAnswer(Command(CMD_GUEST_FS_FREEZE, Reason(3)), "{ \"success\": true }");
  struct stat st;
  ASSERT_EQ(lstat(kReasonFile, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "{ \"freeze_reason\": 3 }");
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(3)), "{ \"success\": true }");
  EXPECT_EQ(ThawTestMounts(), 0);
}

// The reason file of an earlier freeze, kept under a second name and put
// back at the reason's name: where the kernel lets anyone hard-link what
// they can read, a local user can (root links it here, as the kernel's guard
// is on), and would hold off every freeze of another reason. It counts as no
// reason; the freeze records its own, and the earlier file keeps its bytes.
TEST_F(FsFreeze, AnEarlierReasonUnderASecondNameHoldsNothing) {
  constexpr const char* kEarlier = "/tmp/earlier.reason";
  const std::string earlier = "{ \"freeze_reason\": 3 }";
  testbed::WriteFile(kEarlier, earlier);
  ASSERT_EQ(chmod(kEarlier, 0644), 0);
  ASSERT_EQ(link(kEarlier, kReasonFile), 0);
  Console console;
  ExpectAnswer(Command(CMD_GUEST_FS_FREEZE, Reason(4)), "{ \"success\": true }");
  EXPECT_TRUE(console.Has("Ignored /tmp/.orva.freeze.reason: not a regular file of root"));
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "{ \"freeze_reason\": 4 }");
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(4)), "{ \"success\": true }");
  EXPECT_EQ(ThawTestMounts(), 0);
  EXPECT_EQ(testbed::ReadFile(kEarlier), earlier);
  unlink(kEarlier);
}

TEST_F(FsFreeze, FailedFreezeThawsEverythingAndForgetsTheReason) {
  int fd = open(kOne, O_RDONLY);  // someone else froze the first file system
  ASSERT_EQ(ioctl(fd, FIFREEZE, 0), 0);
  close(fd);
  Console console;
  CommandFrame f = Command(CMD_GUEST_FS_FREEZE, Reason(3));
  EXPECT_EQ(f.frame.isSuccess, 0u);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
  EXPECT_EQ(Text(f), Reason(3)) << "no answer is written";
  EXPECT_EQ(f.frame.dataOutLen, 0u);
  EXPECT_TRUE(console.Has("Failed to ioctl FIFREEZE /run/freeze/one, err [16]"));
  EXPECT_TRUE(console.Has("Unfreezed filesystem /run/freeze/one"));
  EXPECT_TRUE(console.Has("Unfreezed filesystem /run/freeze/two words"));
  EXPECT_EQ(ThawTestMounts(), 0) << "both thawed";
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");
  EXPECT_EQ(Services(), "--stop syslog-ng\n--start syslog-ng\n");
}

TEST_F(FsFreeze, MalformedRequestsFreezeNothing) {
  struct Case {
    std::string data;
    uint32_t version;
    int32_t errCode;
  } cases[] = {
      {"", 1, VMCOMM_ERR_INVALID_PARAM},  // dataInLen 0
      {Reason(3), 2, VMCOMM_ERR_BAD_VERSION},
      {"not json", 1, VMCOMM_ERR_FAILED},
      {"{}", 1, VMCOMM_ERR_FAILED},
      {"[3]", 1, VMCOMM_ERR_FAILED},
      {"{\"freeze_reason\": \"3\"}", 1, VMCOMM_ERR_FAILED},
      {"{\"freeze_reason\": 1.5}", 1, VMCOMM_ERR_FAILED},
      {"{\"freeze_reason\": 2147483648}", 1, VMCOMM_ERR_FAILED},
      {"{\"freeze_reason\": -2147483649}", 1, VMCOMM_ERR_FAILED},
      {"{\"freeze_reason\": 99999999999999999999}", 1, VMCOMM_ERR_FAILED},
  };
  for (uint32_t command : {CMD_GUEST_FS_FREEZE, CMD_GUEST_FS_THAW}) {
    for (const Case& c : cases) {
      CommandFrame f = CommandProcess(Request(command, c.data, c.version)).Answer();
      EXPECT_EQ(f.frame.isSuccess, 0u) << command << " " << c.data;
      EXPECT_EQ(f.frame.errCode, c.errCode) << command << " " << c.data;
      EXPECT_EQ(Text(f), c.data);
    }
  }
  EXPECT_EQ(Services(), "<missing>");
  EXPECT_EQ(ThawTestMounts(), 0);
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");
}

// Runs in the command process: a mountinfo with one line that cannot be read.
// The mount ids are those of the command's own namespace, as they are read
// after the unshare.
void BadMountInfoLine() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    _exit(3);
  }
  std::string real = testbed::ReadFile("/proc/self/mountinfo");
  if (mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0 || mkdir("/proc/self", 0755) != 0) {
    _exit(3);
  }
  testbed::WriteFile("/proc/self/mountinfo", real + "36 25 8:1 / /broken\n");
}

TEST_F(FsFreeze, UnreadableMountLineFailsAFreezeButNotAThaw) {
  Console console;
  CommandFrame f = Command(CMD_GUEST_FS_FREEZE, Reason(3), BadMountInfoLine);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
  EXPECT_TRUE(console.Has("Failed to scan current line [36 25 8:1 / /broken]"));
  EXPECT_EQ(ThawTestMounts(), 0);
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");

  ExpectAnswer(Command(CMD_GUEST_FS_FREEZE, Reason(3)), "{ \"success\": true }");
  Writer writer("/run/freeze/one/data", "after the thaw");
  EXPECT_TRUE(writer.Blocked());
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(3), BadMountInfoLine), "{ \"success\": true }");
  EXPECT_TRUE(writer.Finished());
}

TEST_F(FsFreeze, UnreadableReasonStillThaws) {
  ExpectAnswer(Command(CMD_GUEST_FS_FREEZE, Reason(3)), "{ \"success\": true }");
  testbed::WriteFile(kReasonFile, "");
  Writer writer("/run/freeze/one/data", "thawed anyway");
  EXPECT_TRUE(writer.Blocked());
  Console console;
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(4)), "{ \"success\": true }");
  EXPECT_TRUE(writer.Finished());
  EXPECT_TRUE(console.Has("Failed to fgets"));
  EXPECT_TRUE(console.Has("Failed to get lock reason"));
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");
}

TEST_F(FsFreeze, ReasonThatCannotBeRecordedFreezesNothing) {
  // /tmp full: the reason's temporary file is made, its content is not.
  auto fullTmp = [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=4k") != 0) {
      _exit(3);
    }
    int fd = open("/tmp/filler", O_WRONLY | O_CREAT, 0600);
    while (fd >= 0 && write(fd, "xxxxxxxxxxxxxxxx", 16) == 16) {
    }
    close(fd);
  };
  Console console;
  CommandFrame f = Command(CMD_GUEST_FS_FREEZE, Reason(3), fullTmp);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
  EXPECT_TRUE(console.Has("Failed to set freeze reason [3]"));
  EXPECT_EQ(ThawTestMounts(), 0);
  EXPECT_EQ(Services(), "<missing>") << "the log service was never stopped";
}

// Holds a lock on path in a process of its own: a command process forked
// from the test must not inherit it.
class LockHolder {
 public:
  explicit LockHolder(const char* path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // An existing file is not opened for creation: in a sticky folder the
      // kernel refuses that for a file of another user.
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    locked_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() { Release(); }
  bool Locked() const { return locked_; }
  void Release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  bool locked_ = false;
};

TEST_F(FsFreeze, FreezesWaitForEachOtherAThawForNobody) {
  LockHolder holder(freeze_hold::kLockPath);
  ASSERT_TRUE(holder.Locked());
  CommandProcess freeze(Request(CMD_GUEST_FS_FREEZE, Reason(3)));
  EXPECT_TRUE(freeze.Pending(500ms));
  EXPECT_EQ(Services(), "<missing>");
  holder.Release();
  ExpectAnswer(freeze.Answer(), "{ \"success\": true }");

  // A thaw never waits on the lock: it thaws all the same, and says so.
  LockHolder again(freeze_hold::kLockPath);
  ASSERT_TRUE(again.Locked());
  Writer blocked("/run/freeze/one/data", "thawed past the lock");
  EXPECT_TRUE(blocked.Blocked());
  Console console;
  ExpectAnswer(CommandProcess(Request(CMD_GUEST_FS_THAW, Reason(3))).Answer(1000ms),
               "{ \"success\": true }");
  EXPECT_TRUE(blocked.Finished(1000ms));
  EXPECT_TRUE(console.Has("Thawing without the lock /run/.orva.freeze.lock [Resource temporarily "
                          "unavailable]"));
  again.Release();

  // Two at once: one holds the freeze, the other is told its reason and
  // leaves it alone.
  CommandProcess a(Request(CMD_GUEST_FS_FREEZE, Reason(5)));
  CommandProcess b(Request(CMD_GUEST_FS_FREEZE, Reason(6)));
  std::set<std::string> answers = {Text(a.Answer()), Text(b.Answer())};
  std::string held = testbed::ReadFile(kReasonFile);
  int winner = held == "{ \"freeze_reason\": 5 }" ? 5 : 6;
  EXPECT_EQ(held, "{ \"freeze_reason\": " + std::to_string(winner) + " }");
  EXPECT_EQ(answers, (std::set<std::string>{"{ \"success\": true }",
                                            "{ \"success\": false, \"freeze_reason\": " +
                                                std::to_string(winner) + " }"}));
  Writer writer("/run/freeze/one/data", "after both");
  EXPECT_TRUE(writer.Blocked());
  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(winner)), "{ \"success\": true }");
  EXPECT_TRUE(writer.Finished());
}

TEST_F(FsFreeze, ConsoleThatNobodyReadsNeverHoldsACommand) {
  ASSERT_EQ(unlink("/dev/console"), 0);
  ASSERT_EQ(mkfifo("/dev/console", 0600), 0);
  CommandFrame f = CommandProcess(Request(CMD_GUEST_FS_FREEZE, "{}")).Answer(5000ms);
  unlink("/dev/console");
  symlink(getenv("SANDBOX_CONSOLE"), "/dev/console");
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED) << "answered, not hung";
}

// The guest as the host drives it: both daemons on the fake port, and "/tmp"
// itself on an image, so that a freeze takes it as it does on a real guest.
// Every case ends with a thaw that is answered, and every file system
// writable again, within a second.
class HostFreeze : public FsFreeze {
 protected:
  void SetUp() override {
    FsFreeze::SetUp();
    if (HasFatalFailure()) return;
    MakeImage("/run/freeze/tmp.img");
    // A checkout under "/tmp" keeps its daemons and libraries on the image.
    testbed::CoverKeepingProjectTrees("/tmp", [] {
      ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0);  // the sandbox's tmpfs
      MountImage("/run/freeze/tmp.img", "/tmp");
    });
    if (HasFatalFailure()) return;
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    ExpectOnlyUnfreezableMountsBesidesOurs();
    if (HasFatalFailure()) return;
    testbed::GuestSystemOptions options;
    options.morvend = MORVEND_PATH;
    options.tessard = TESSARD_PATH;
    guest_ = std::make_unique<testbed::GuestSystem>(options);
    ASSERT_TRUE(guest_->Ready());
  }
  void TearDown() override {
    ThawTestMounts();  // first: a daemon stuck on a frozen file system cannot be killed
    guest_.reset();
    testbed::CoverKeepingProjectTrees("/tmp", [] {
      Unmount("/tmp");
      testbed::MountTmpfs("/tmp", 64 << 20);
    });
    chmod("/tmp", 01777);
    FsFreeze::TearDown();
  }

  std::optional<VMCommMessage> Ask(uint32_t command, int reason, Ms wait = 5000ms) {
    hostpeer::HostCommand cmd;
    cmd.command = command;
    cmd.data = Reason(reason);
    return guest_->Ask(cmd, wait);
  }
  static void ExpectAnswer(const std::optional<VMCommMessage>& answer, const std::string& text) {
    ASSERT_TRUE(answer) << "no answer to the host";
    EXPECT_EQ(answer->isSuccess, 1u) << "errCode " << answer->errCode;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->dataBuf)), text);
  }
  void ExpectThawWithinASecond(int reason, const std::vector<Writer*>& writers) {
    auto deadline = std::chrono::steady_clock::now() + 1000ms;
    ExpectAnswer(Ask(CMD_GUEST_FS_THAW, reason, 1000ms), "{ \"success\": true }");
    for (Writer* writer : writers) {
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      EXPECT_TRUE(writer->Finished(std::max(left, 0ms))) << "still frozen";
    }
  }
  // Waits until the registry differs from text; false when it did not.
  static bool RegistryChangesFrom(const std::string& text, Ms wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (testbed::ReadFile(VMCOMM_EXPIRED_FILE) == text) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<testbed::GuestSystem> guest_;
};

TEST_F(HostFreeze, FreezeAndThawThroughBothDaemons) {
  ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, 7), "{ \"success\": true }");
  Writer tmp("/tmp/data", "in tmp"), two("/run/freeze/two words/data", "through the channel");
  EXPECT_TRUE(tmp.Blocked());
  EXPECT_TRUE(two.Blocked(0ms));
  ExpectThawWithinASecond(7, {&tmp, &two});
}

// A freeze with reason 0 writes no reason, yet holds the file systems: a
// second freeze must neither write the new reason to the frozen "/tmp" nor
// keep the thaw waiting behind it.
TEST_F(HostFreeze, FreezeAfterAReasonZeroFreezeIsRefused) {
  ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, 0), "{ \"success\": true }");
  Writer tmp("/tmp/data", "after the thaw");
  EXPECT_TRUE(tmp.Blocked());
  Console console;
  ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, 3), "{ \"success\": false }");
  EXPECT_TRUE(console.Has("fs already frozen by reason [0]"));
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");
  ExpectThawWithinASecond(3, {&tmp});
}

// Where the lock used to lie, a local user's file, locked once the guest is
// frozen, holds nothing up.
TEST_F(HostFreeze, LockFilePlantedInTmpHoldsNothing) {
  constexpr const char* kPlanted = "/tmp/.orva.freeze.lock";
  testbed::WriteFile(kPlanted, "");
  ASSERT_EQ(chown(kPlanted, 65534, 65534), 0);
  ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, 3), "{ \"success\": true }");
  LockHolder user(kPlanted);
  ASSERT_TRUE(user.Locked());
  Writer tmp("/tmp/data", "after the thaw");
  EXPECT_TRUE(tmp.Blocked());
  ExpectThawWithinASecond(3, {&tmp});
}

// The bridge sweeps the late answers by rewriting the registry in "/tmp":
// never while a freeze is held, whatever its reason, and again after it.
TEST_F(HostFreeze, BridgeLeavesAFrozenTmpAlone) {
  for (int reason : {0, 5}) {
    SCOPED_TRACE(reason);
    testbed::WriteFile(VMCOMM_EXPIRED_FILE, "4242 6 0\n");  // an answer that never comes
    ASSERT_TRUE(RegistryChangesFrom("4242 6 0\n", 2000ms)) << "the bridge sweeps";
    ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, reason), "{ \"success\": true }");
    Writer tmp("/tmp/data", "after the thaw");
    EXPECT_TRUE(tmp.Blocked());
    std::string frozen = testbed::ReadFile(VMCOMM_EXPIRED_FILE);
    EXPECT_FALSE(RegistryChangesFrom(frozen, 500ms)) << "swept while frozen";
    ExpectThawWithinASecond(reason, {&tmp});
    EXPECT_TRUE(RegistryChangesFrom(frozen, 1000ms)) << "no sweep after the thaw";
  }
}

// A reason file that a local user put in "/tmp" is no freeze: the bridge
// still sweeps, and the host's freeze goes ahead.
TEST_F(HostFreeze, ReasonFilePlantedByAUserIsNoFreeze) {
  testbed::WriteFile(kReasonFile, "{\"freeze_reason\": 9}");
  ASSERT_EQ(chown(kReasonFile, 65534, 65534), 0);
  VMCommMessage late;
  memset(&late, 0, sizeof late);
  late.mtype = 4343;  // the answer to a requester that stopped waiting
  ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_HOST_RESPONSE, &late), 0);
  testbed::WriteFile(VMCOMM_EXPIRED_FILE, "4343 6 0\n");
  ASSERT_TRUE(RegistryChangesFrom("4343 6 0\n", 2000ms));
  EXPECT_EQ(testbed::ReadFile(VMCOMM_EXPIRED_FILE), "");
  EXPECT_LT(VMCommReceiveMsgFromQueue(VMCOMM_KEY_HOST_RESPONSE, &late, 4343, nullptr), 0);

  ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, 3), "{ \"success\": true }");
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "{ \"freeze_reason\": 3 }");
  Writer tmp("/tmp/data", "after the thaw");
  EXPECT_TRUE(tmp.Blocked());
  ExpectThawWithinASecond(3, {&tmp});
}

// A mount over a file system's first mount point hides it there: it is
// frozen through another of its mounts, and when it has none the freeze
// fails rather than answer success with it writable.
TEST_F(HostFreeze, FreezeReachesEachFileSystemPastTheMountsOverIt) {
  testbed::MountTmpfs(kOne, 1 << 20);  // "one" is still reached through "again"
  Console console;
  ExpectAnswer(Ask(CMD_GUEST_FS_FREEZE, 3), "{ \"success\": true }");
  EXPECT_TRUE(console.Has("Freezed filesystem /run/freeze/again"));
  Writer one("/run/freeze/again/data", "after the thaw"), tmp("/tmp/data", "after the thaw");
  EXPECT_TRUE(one.Blocked());
  EXPECT_TRUE(tmp.Blocked(0ms));
  ExpectThawWithinASecond(3, {&one, &tmp});
  ASSERT_EQ(umount2(kOne, 0), 0);

  std::string device = Device(kTwo);
  testbed::MountTmpfs(kTwo, 1 << 20);  // "two words" has no other mount
  auto failed = Ask(CMD_GUEST_FS_FREEZE, 4);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->isSuccess, 0u);
  EXPECT_EQ(failed->errCode, VMCOMM_ERR_FAILED);
  EXPECT_TRUE(console.Has("Failed to reach file system " + device + " at /run/freeze/two words"));
  EXPECT_EQ(ThawTestMounts(), 0) << "what was frozen is thawed";
  EXPECT_EQ(testbed::ReadFile(kReasonFile), "<missing>");
  ASSERT_EQ(umount2(kTwo, 0), 0);
}

}  // namespace
