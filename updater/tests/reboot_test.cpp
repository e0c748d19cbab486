// The updater in place of the reboot command: the command files it exchanges,
// the daemon it waits for and the power-on it arms. The BIOS driver is not on
// this machine; a plain file at "/dev/zarnbios" stands in for the device, and
// this program's own ioctl answers the driver's records on it (the clock,
// the power-on schedule, the hardware command) and passes every other
// descriptor on to the kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_reboot.h"
#include "zarn_hw.h"

namespace {

const char kBios[] = "/dev/zarnbios";

struct BiosStandIn {
  uint8_t clock[7] = {};
  bool clockFails = false;
  bool scheduleFails = false;
  std::vector<ZARN_POWER_ON_SCHEDULE> schedules;
  std::vector<int64_t> commands;
} gBios;

bool IsBios(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(kBios, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

int BiosIoctl(unsigned long request, void *arg) {
  switch (request) {
    case 0xC0074B05:  // the clock
      if (gBios.clockFails) break;
      memcpy(arg, gBios.clock, sizeof gBios.clock);
      return 0;
    case 0xC1344B13:  // the power-on schedule
      if (gBios.scheduleFails) break;
      gBios.schedules.push_back(*static_cast<ZARN_POWER_ON_SCHEDULE *>(arg));
      return 0;
    case 0xC0904B01:  // a hardware command record, its code first
      gBios.commands.push_back(*static_cast<int64_t *>(arg));
      return 0;
  }
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (IsBios(fd)) return BiosIoctl(request, arg);
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

namespace {

const char kReboot[] = "/sbin/reboot";
const char kBackup[] = "/sbin/reboot.bak";
const char kPoweroff[] = "/sbin/poweroff";
const char kHalt[] = "/sbin/halt";
const char kPidFile[] = "/var/run/tovad.pid";
const char kPoweroffCalls[] = "/tmp/poweroff.calls";
const std::string kPackage = "/volume1/upd@te";

std::string LinkOf(const char *path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// What a command file is: "link:<target>", its content, or "<missing>".
std::string Is(const char *path) {
  if (std::filesystem::is_symlink(path)) return "link:" + LinkOf(path);
  return testbed::ReadFile(path);
}

void Installed(bool yes) {
  std::filesystem::remove_all("/initrd");
  if (yes) std::filesystem::create_directory("/initrd");
}

struct Entry {
  int hour, minute;
  bool operator==(const Entry &) const = default;
};

// The one entry of the one schedule armed since the fixture was laid.
Entry Armed() {
  EXPECT_EQ(gBios.schedules.size(), 1u);
  if (gBios.schedules.empty()) return {-1, -1};
  const ZARN_POWER_ON_SCHEDULE &s = gBios.schedules[0];
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.entries[0].weekdays, 0x7F);
  EXPECT_EQ(gBios.commands, std::vector<int64_t>{ZARN_HW_CMD_SCHEDULE_ARMED});
  return {s.entries[0].hour, s.entries[0].minute};
}

// A daemon stand-in that sleeps for the given seconds, reaped by the
// sandbox's init once it ends, with its id in the pid file.
pid_t StartTovad(const char *seconds) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t daemon = fork();
    if (daemon == 0) {
      execl("/bin/sleep", "sleep", seconds, static_cast<char *>(nullptr));
      _exit(127);
    }
    write(pipeFds[1], &daemon, sizeof daemon);
    _exit(0);
  }
  waitpid(middle, nullptr, 0);
  pid_t daemon = -1;
  EXPECT_EQ(read(pipeFds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  close(pipeFds[0]);
  close(pipeFds[1]);
  testbed::WriteFile(kPidFile, std::to_string(daemon) + "\n");
  return daemon;
}

class Reboot : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);  // local time is the driver's time
    tzset();
    gBios = BiosStandIn{};
    testbed::WriteFile(kBios, "");
    unlink(kPidFile);
    unlink(kPoweroffCalls);
    Installed(true);
    LayCommands();
    std::filesystem::create_directories(kPackage);
    testbed::WriteFile(kPackage + "/updater", "UPDATER");
    ASSERT_EQ(chdir(kPackage.c_str()), 0);
  }
  void TearDown() override { chdir("/"); }

  // The installed system's commands: reboot and the two links to it; a
  // power-off stand-in that records its arguments sits behind the links.
  static void LayCommands() {
    for (const char *p : {kReboot, kBackup, kPoweroff, kHalt}) std::filesystem::remove(p);
    testbed::WriteFile(kReboot, "#!/bin/sh\necho \"$0 $*\" >> /tmp/poweroff.calls\n");
    chmod(kReboot, 0755);
    std::filesystem::create_symlink(kReboot, kPoweroff);
    std::filesystem::create_symlink(kReboot, kHalt);
  }
  static std::string Original() { return testbed::ReadFile(kReboot); }
};

TEST_F(Reboot, AnInstalledSystemGetsItsCommandsBackAsTheyWere) {
  const std::string original = Original();
  ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
  EXPECT_EQ(Is(kReboot), "UPDATER");
  EXPECT_EQ(Is(kBackup), original);
  EXPECT_EQ(Is(kPoweroff), original);
  EXPECT_EQ(Is(kHalt), original);
  EXPECT_TRUE(access(kPoweroff, X_OK) == 0) << "copied with its mode";

  // A second exchange must not save the updater over the original.
  testbed::LogCursor log;
  EXPECT_EQ(UPDTReplaceRebootBinaries(), -1);
  EXPECT_EQ(log.TextsOf("updater_reboot", 1),
            std::vector<std::string>{"failed to backup reboot binary."});
  EXPECT_EQ(Is(kBackup), original);

  ASSERT_EQ(UPDTRestoreRebootBinaries(), 0);
  EXPECT_EQ(Is(kReboot), original);
  EXPECT_EQ(Is(kBackup), "<missing>");
  EXPECT_EQ(Is(kPoweroff), "link:/sbin/reboot");
  EXPECT_EQ(Is(kHalt), "link:/sbin/reboot");
}

TEST_F(Reboot, ANetworkInstallExchangesOnlyTheRebootCommand) {
  Installed(false);
  const std::string original = Original();
  ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
  EXPECT_EQ(Is(kReboot), "UPDATER");
  EXPECT_EQ(Is(kBackup), original);
  EXPECT_EQ(Is(kPoweroff), "link:/sbin/reboot");
  ASSERT_EQ(UPDTRestoreRebootBinaries(), 0);
  EXPECT_EQ(Is(kReboot), original);
  EXPECT_EQ(Is(kHalt), "link:/sbin/reboot");
}

TEST_F(Reboot, AFailingStepStopsWhereItIsWithItsLine) {
  struct Case {
    const char *name;
    void (*spoil)();
    int (*run)();
    int rc;
    const char *line;
    std::vector<std::string> after;  // reboot, backup, poweroff, halt
  } cases[] = {
      {"no backup", [] {}, UPDTRestoreRebootBinaries, -1, "backup file does not exist.",
       {"", "<missing>", "link:/sbin/reboot", "link:/sbin/reboot"}},
      {"no reboot", [] { unlink(kReboot); }, UPDTReplaceRebootBinaries, -1,
       "failed to backup reboot binary.",
       {"<missing>", "<missing>", "link:/sbin/reboot", "link:/sbin/reboot"}},
      {"no poweroff", [] { unlink(kPoweroff); }, UPDTReplaceRebootBinaries, -1,
       "failed to remove original poweroff.",
       {"<missing>", "", "<missing>", "link:/sbin/reboot"}},
      {"no halt", [] { unlink(kHalt); }, UPDTReplaceRebootBinaries, -1,
       "failed to remove original halt.", {"<missing>", "", "<missing>", "<missing>"}},
      {"no updater", [] { unlink((kPackage + "/updater").c_str()); }, UPDTReplaceRebootBinaries,
       1, "failed to create new reboot.", {"<missing>", "", "", ""}},
      {"no halt to restore",
       [] {
         ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
         unlink(kHalt);
       },
       UPDTRestoreRebootBinaries, -1, "failed to remove replaced halt.",
       {"", "<missing>", "<missing>", "<missing>"}},
  };
  for (const Case &c : cases) {
    SetUp();
    const std::string original = Original();
    c.spoil();
    testbed::LogCursor log;
    EXPECT_EQ(c.run(), c.rc) << c.name;
    EXPECT_EQ(log.TextsOf("updater_reboot", 1), std::vector<std::string>{c.line}) << c.name;
    std::vector<std::string> after;
    for (const char *p : {kReboot, kBackup, kPoweroff, kHalt}) {
      std::string is = Is(p);
      after.push_back(is == original ? "" : is);  // "" : the original command
    }
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST_F(Reboot, TheInstallersHardwareClockSetsThePowerOnOneMinuteAhead) {
  Installed(false);
  struct Case {
    uint8_t seconds, minutes, hours;
    Entry armed;
  } cases[] = {
      {45, 59, 23, {0, 1}},
      {30, 58, 10, {11, 0}},
      {29, 58, 10, {10, 59}},
      {0, 0, 0, {0, 1}},
  };
  for (const Case &c : cases) {
    gBios = BiosStandIn{};
    gBios.clock[0] = c.seconds;
    gBios.clock[1] = c.minutes;
    gBios.clock[2] = c.hours;
    EXPECT_EQ(UPDTRebootPrepare(), 0);
    EXPECT_EQ(Armed(), c.armed) << int(c.hours) << ":" << int(c.minutes) << ":" << int(c.seconds);
  }
}

TEST_F(Reboot, AnInstalledSystemArmsTwoMinutesAheadOfItsLocalTime) {
  // Minute and half-minute of the clock may turn during the call; then it is
  // asked once more.
  auto expected = [](time_t t) {
    struct tm now;
    localtime_r(&t, &now);
    int minute = now.tm_min + 2 + (now.tm_sec > 29 ? 1 : 0);
    return Entry{(now.tm_hour + minute / 60) % 24, minute % 60};
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    gBios = BiosStandIn{};
    time_t before = time(nullptr);
    ASSERT_EQ(UPDTRebootPrepare(), 0);
    if (!(expected(before) == expected(time(nullptr)))) continue;
    EXPECT_EQ(Armed(), expected(before));
    return;
  }
  FAIL() << "the clock kept turning";
}

TEST_F(Reboot, NoPowerOnIsArmedWithoutTheDriversAnswer) {
  struct Case {
    bool installed;
    void (*spoil)();
    const char *line;
  } cases[] = {
      {false, [] { unlink(kBios); }, "Failed to get device."},
      {false, [] { gBios.clockFails = true; }, "Failed to get current time."},
      {false, [] { gBios.clock[1] = 60; }, "Failed to get current time."},
      {false, [] { gBios.clock[2] = 24; }, "Failed to get current time."},
      {true, [] { gBios.scheduleFails = true; },
       "Failed to set next power-on. please do it manually."},
      {true, [] { unlink(kBios); }, "Failed to set next power-on. please do it manually."},
  };
  for (const Case &c : cases) {
    SetUp();
    Installed(c.installed);
    c.spoil();
    testbed::LogCursor log;
    EXPECT_EQ(UPDTRebootPrepare(), -1) << c.line;
    EXPECT_EQ(log.TextsOf("updater_reboot", 1), std::vector<std::string>{c.line});
    EXPECT_TRUE(gBios.schedules.empty());
  }
}

TEST_F(Reboot, TheEventDaemonGetsFiveSecondsAndIsThenKilled) {
  using Clock = std::chrono::steady_clock;
  {  // A daemon that ends while it is waited for ends the wait.
    StartTovad("1.5");
    testbed::LogCursor log;
    auto begin = Clock::now();
    ASSERT_EQ(UPDTRebootPrepare(), 0);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(3500));
    EXPECT_EQ(log.TextsOf("updater_reboot", 2),
              (std::vector<std::string>{"Waiting for tovad terminatation --- 5",
                                        "Waiting for tovad terminatation --- 4"}));
  }
  {  // One that does not is killed after the fifth second, then given three more.
    pid_t daemon = StartTovad("100");
    testbed::LogCursor log;
    auto begin = Clock::now();
    ASSERT_EQ(UPDTRebootPrepare(), 0);
    EXPECT_GE(Clock::now() - begin, std::chrono::seconds(8));
    std::vector<std::string> lines;
    for (int left = 5; left > 0; --left) {
      lines.push_back("Waiting for tovad terminatation --- " + std::to_string(left));
    }
    lines.push_back("Send SIGKILL to Tovad");
    EXPECT_EQ(log.TextsOf("updater_reboot", 6), lines);
    EXPECT_NE(kill(daemon, 0), 0) << "killed and reaped";
  }
  {  // Without a pid file there is nothing to wait for.
    unlink(kPidFile);
    testbed::LogCursor log;
    auto begin = Clock::now();
    ASSERT_EQ(UPDTRebootPrepare(), 0);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_TRUE(log.TextsOf("updater_reboot").empty());
  }
}

TEST_F(Reboot, OnlyTheNameRebootPowersOff) {
  testbed::LogCursor log;
  EXPECT_EQ(UPDTRebootMain(nullptr), -1);
  EXPECT_EQ(log.TextsOf("updater_reboot", 1), std::vector<std::string>{"Invalid parameter."});
  for (const char *other : {"reboot2", "/sbin/halt", "/sbin/reboot/", ""}) {
    EXPECT_EQ(UPDTRebootMain(other), 1) << other;
  }
  EXPECT_TRUE(gBios.schedules.empty());
  EXPECT_EQ(testbed::ReadFile(kPoweroffCalls), "<missing>");

  EXPECT_EQ(UPDTRebootMain("/usr/bin/reboot"), 0);
  Armed();
  EXPECT_EQ(testbed::ReadFile(kPoweroffCalls), "/sbin/poweroff \n");

  // A power-on that cannot be armed leaves the machine running.
  unlink(kPoweroffCalls);
  gBios.scheduleFails = true;
  EXPECT_EQ(UPDTRebootMain("reboot"), 0);
  EXPECT_EQ(testbed::ReadFile(kPoweroffCalls), "<missing>");
}

}  // namespace
