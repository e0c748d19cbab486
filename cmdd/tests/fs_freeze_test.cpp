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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "request_frame.h"
#include "tessard.h"
#include "testbed/files.h"
#include "testbed/guest_system.h"
#include "testbed/process.h"

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr const char* kOne = "/run/freeze/one";
constexpr const char* kTwo = "/run/freeze/two words";  // mountinfo writes it "two\040words"
constexpr const char* kAgain = "/run/freeze/again";    // "one" once more, by another name
constexpr const char* kDiskLink = "/run/freeze/disk-link";
constexpr const char* kReasonFile = "/tmp/.orva.freeze.reason";
constexpr const char* kLockFile = "/tmp/.orva.freeze.lock";
constexpr const char* kServiceRecord = "/run/servicectl.record";
const char* const kTestMounts[] = {kAgain, kTwo, kOne};

void Shell(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// Undoes every freeze of the test's own file systems; the number undone.
int ThawTestMounts() {
  int thawed = 0;
  for (const char* path : kTestMounts) {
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
  ASSERT_STREQ(getenv("SANDBOX"), "1") << "freeze tests run inside the sandbox only";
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
    bool ours = mountPoint.rfind("/run/freeze/", 0) == 0;
    ASSERT_TRUE(kSafe.count(type) || (ours && type == "ext4")) << "refusing to freeze: " << line;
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
    for (const char* image : {"/tmp/one.img", "/tmp/two.img"}) {
      Shell(std::string("truncate -s 8M ") + image + " && mkfs.ext4 -q -F " + image);
    }
    // util-linux attaches loop mounts with autoclear: unmounting detaches.
    Shell("mount -o loop /tmp/one.img /run/freeze/one");
    Shell("mount -o loop /tmp/two.img '/run/freeze/two words'");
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
    for (const char* path : kTestMounts) {
      if (umount2(path, 0) != 0) umount2(path, MNT_DETACH);
    }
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
void BadMountInfoLine() {
  std::string real = testbed::ReadFile("/proc/self/mountinfo");
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0 || mkdir("/proc/self", 0755) != 0) {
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

TEST_F(FsFreeze, CommandsWaitForEachOther) {
  // The lock is held by a process of its own: a command process forked from
  // the test must not inherit it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(kLockFile, O_RDONLY | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  CommandProcess freeze(Request(CMD_GUEST_FS_FREEZE, Reason(3)));
  EXPECT_TRUE(freeze.Pending(500ms));
  EXPECT_EQ(Services(), "<missing>");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ExpectAnswer(freeze.Answer(), "{ \"success\": true }");

  ExpectAnswer(Command(CMD_GUEST_FS_THAW, Reason(3)), "{ \"success\": true }");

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

TEST_F(FsFreeze, HostFreezeThroughBothDaemons) {
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  options.tessard = TESSARD_PATH;
  testbed::GuestSystem guest(options);
  ASSERT_TRUE(guest.Ready());
  hostpeer::HostCommand freeze;
  freeze.command = CMD_GUEST_FS_FREEZE;
  freeze.data = Reason(7);
  auto answer = guest.Ask(freeze, Ms(10000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(answer->dataBuf), "{ \"success\": true }");
  Writer writer("/run/freeze/two words/data", "through the channel");
  EXPECT_TRUE(writer.Blocked(500ms));
  hostpeer::HostCommand thaw = freeze;
  thaw.command = CMD_GUEST_FS_THAW;
  answer = guest.Ask(thaw, Ms(10000));
  ASSERT_TRUE(answer);
  EXPECT_STREQ(reinterpret_cast<const char*>(answer->dataBuf), "{ \"success\": true }");
  EXPECT_TRUE(writer.Finished());
}

}  // namespace
