// The hardware command channel on this machine: the controller's serial
// port is a raw pseudo-terminal bound over "/dev/ttyS1"; the BIOS driver is
// absent or a plain file that refuses its ioctls, so its paths are the
// failure paths. Each probe answer is kept per process, so each case runs in
// a child.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testbed/fake_port.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "zarn_hw.h"

namespace {

const char *const kPlatform = "/etc.defaults/zarninfo.conf";

// What has come to the master within a short wait.
std::string Drain(int master) {
  std::string got;
  struct pollfd p = {master, POLLIN, 0};
  while (poll(&p, 1, 200) == 1) {
    char buf[64];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool Logged(const testbed::LogCursor &cursor, const std::string &text) {
  for (const testbed::LogRecord &r : cursor.Matching([&](auto &r) { return r.text == text; }, 1)) {
    if (r.Level() == LOG_ERR) return true;
  }
  return false;
}

class HWCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("/etc.defaults");
    unlink("/dev/zarnbios");
  }
  static void Model(bool uart2) {
    testbed::WriteFile(kPlatform, uart2 ? "supportuart2=\"yes\"\n" : "supportuart2=\"no\"\n");
  }
};

TEST_F(HWCommand, SerialModelsGetTheControllersLetters) {
  Model(true);
  testbed::FakePort port("ttyS1", "uart2");
  struct Case {
    int code;
    std::string bytes;
  } cases[] = {
      {0x4002, "4"},   {0x5101, "@"},   {0x5205, "LA1"}, {0x5207, "LA3"}, {0x5700, "s"},
      {0x5701, "r"},   {0x5801, "t"},   {0x0855, "8"},   {0x1000, "8"},   {0x1123, ";"},
      {0x0901, ";"},   {0x7777, std::string(1, '\0')},
  };
  for (const Case &c : cases) {
    char data[4] = "xyz";  // never sent on this path
    EXPECT_EQ(testbed::RunInChild([&] { return ZARNHWCommandSend(c.code, 3, data) == 0 ? 0 : 1; }),
              0)
        << std::hex << c.code;
    EXPECT_EQ(Drain(port.MasterFd()), c.bytes) << std::hex << c.code;
  }
  // The port is left at 9600 baud, 8N1, raw.
  struct termios tio;
  int slave = open(port.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  close(slave);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_EQ(cfgetispeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(tio.c_lflag, 0u);
}

TEST_F(HWCommand, SomeLettersWaitForTheController) {
  Model(true);
  testbed::FakePort port("ttyS1", "uart2");
  for (auto [code, bytes, ms] : {std::tuple{0x5301, "3", 1200}, std::tuple{0x5302, "2", 600}}) {
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(testbed::RunInChild([code = code] { return ZARNHWCommandSend(code, 0, nullptr); }),
              0);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(ms)) << std::hex << code;
    EXPECT_EQ(Drain(port.MasterFd()), bytes);
  }
}

TEST_F(HWCommand, AMissingSerialPortFailsWithItsLogLine) {
  Model(true);
  unlink("/dev/ttyS1");
  testbed::LogCursor cursor;
  EXPECT_EQ(testbed::RunInChild([] { return ZARNHWCommandSend(0x5400, 0, nullptr) == -1; }), 1);
  EXPECT_TRUE(Logged(cursor, "open uart2 error, error=(2)No such file or directory"));
}

// The port takes no byte: the line carries the write's own errno, not one
// that the port's set-up (which this device refuses too) left behind.
TEST_F(HWCommand, AFailedWriteLogsItsOwnErrno) {
  Model(true);
  testbed::WriteFile("/dev/ttyS1", "");
  ASSERT_EQ(mount("/dev/full", "/dev/ttyS1", nullptr, MS_BIND, nullptr), 0);
  testbed::LogCursor cursor;
  EXPECT_EQ(testbed::RunInChild([] { return ZARNHWCommandSend(0x5400, 0, nullptr) == -1; }), 1);
  umount2("/dev/ttyS1", MNT_DETACH);
  EXPECT_TRUE(Logged(cursor, "write to uart2 error, error=(28)No space left on device"));
}

TEST_F(HWCommand, TheBiosDriverPathFailsWithoutTheDriver) {
  Model(false);
  char data[8] = {};
  // No device, then a file that takes no ioctl.
  EXPECT_EQ(testbed::RunInChild([&] { return ZARNHWCommandSend(0x4002, 8, data) == -1; }), 1);
  EXPECT_EQ(ZARNBiosOpen(), -1);
  testbed::WriteFile("/dev/zarnbios", "");
  EXPECT_EQ(testbed::RunInChild([&] { return ZARNHWCommandSend(0x4002, 8, data) == -1; }), 1);
  int fd = ZARNBiosOpen();
  EXPECT_GE(fd, 0);
  close(fd);
  // Data announced but not given is refused on either path.
  EXPECT_EQ(testbed::RunInChild([] { return ZARNHWCommandSend(0x4002, 4, nullptr) == -1; }), 1);
}

TEST_F(HWCommand, UartSetupRefusesNoDescriptor) { EXPECT_EQ(ZARNUartSetup(-1), -1); }

TEST_F(HWCommand, PowerOnScheduleFailures) {
  Model(true);
  testbed::FakePort port("ttyS1", "uart2");
  EXPECT_EQ(ZARNExternalAutoPowerOnHWSet(nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);

  ZARN_POWER_ON_SCHEDULE schedule = {};
  for (int enabled : {0, 1}) {
    schedule.enabled = enabled;
    schedule.count = 1;
    unlink("/dev/zarnbios");
    EXPECT_EQ(testbed::RunInChild([&] { return ZARNExternalAutoPowerOnHWSet(&schedule) == -1; }),
              1);
    // A driver that refuses the schedule: the controller is not told.
    testbed::WriteFile("/dev/zarnbios", "");
    EXPECT_EQ(testbed::RunInChild([&] { return ZARNExternalAutoPowerOnHWSet(&schedule) == -1; }),
              1);
    EXPECT_EQ(Drain(port.MasterFd()), "");
  }
  // More entries than the record holds, or fewer than none, are refused
  // before the driver is asked, whether the schedule is armed or not.
  testbed::WriteFile("/dev/zarnbios", "");
  for (int enabled : {0, 1}) {
    for (int count : {ZARN_POWER_ON_MAX_ENTRIES + 1, -1}) {
      schedule.enabled = enabled;
      schedule.count = count;
      YLIBCErrSet(0, nullptr, 0);
      EXPECT_EQ(ZARNExternalAutoPowerOnHWSet(&schedule), -1) << count;
      EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS) << count;
    }
  }
}

class HWVersion : public ::testing::Test {
 protected:
  // This kernel has no model file; a tmpfs over its folder holds one.
  void SetUp() override { testbed::MountTmpfs("/proc/sys/kernel", 1 << 16); }
  void TearDown() override { umount2("/proc/sys/kernel", MNT_DETACH); }
};

TEST_F(HWVersion, ModelIsReadUpToItsBuildSuffix) {
  const char *const kModel = "/proc/sys/kernel/zarn_hw_version";
  struct Case {
    const char *content;
    int size;
    int result;
    std::string model;
  } cases[] = {
      {"ZN-1819plus-j\n", 32, 0, "ZN-1819plus"},
      {"ZN-920-j2-k\n", 32, 0, "ZN-920"},
      {"ZN-920\n", 32, 0, "ZN-920\n"},
      {"ZN-1819plus\n", 6, 0, "ZN-18"},
      {"ZN-1819plus\n", 1, -1, ""},  // no room for a character and its NUL
      {"", 32, -1, ""},
  };
  for (const Case &c : cases) {
    testbed::WriteFile(kModel, c.content);
    char buf[32];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ZARNHWVersionGet(buf, c.size), c.result) << c.content;
    if (c.result == 0) {
      EXPECT_EQ(std::string(buf), c.model);
    }
  }
  char buf[8];
  EXPECT_EQ(ZARNHWVersionGet(nullptr, 8), -1);
  unlink(kModel);
  EXPECT_EQ(ZARNHWVersionGet(buf, sizeof buf), -1);
}

}  // namespace
