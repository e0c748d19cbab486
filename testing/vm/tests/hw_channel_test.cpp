// The hardware command channel and the power cycle on real devices: the BIOS
// driver "/dev/zarnbios" as a CUSE device that records what it is asked, and
// the controller's "/dev/ttyS1" as the guest's second serial port, whose
// host end the test reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "generic_lane.h"

namespace lane {
namespace {

// What the controller received within the time: the bytes up to count.
std::string ReadSerial(int fd, size_t count, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[64];
    ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class HWChannel : public Generic {
 protected:
  HWChannel() {
    guest_.AddFile(ZARNBIOS_CUSE_PATH, "/usr/bin/zarnbios-cuse");
    guest_.AddModule("cuse");
    guest_.AddSerialPort();
  }
  // Boots with the BIOS driver up and the controller's line connected; the
  // platform configuration says whether the model has the controller.
  void Start(bool uart2) {
    guest_.AddText("/etc.defaults/zarninfo.conf",
                   std::string("supportuart2=\"") + (uart2 ? "yes" : "no") + "\"\n");
    BootAndWait();
    serial_ = guest_.ConnectSerial(kStep);
    ASSERT_GE(serial_, 0);
    Run("mkdir -p /run/zarnplatform");
  }
  void StartBios() { StartDevice("zarnbios-cuse", "/dev/zarnbios"); }
  ~HWChannel() override {
    if (serial_ >= 0) close(serial_);
  }
  std::vector<std::string> Record() { return GuestLines("/run/zarnplatform/zarnbios.record"); }
  int serial_ = -1;
};

TEST_F(HWChannel, WithoutTheControllerCommandsAndSchedulesGoToTheDriver) {
  Start(false);
  StartBios();
  Run("hw-probe command 0x4002 200");
  Run("hw-probe command 0x5101 0");
  // 00:10 every day at UTC+1 is 23:10 the day before in UTC.
  Run("TZ=XXX-1 hw-probe schedule 1 10:0:7f");
  // A disabled schedule reaches the driver as given.
  Run("hw-probe schedule 0 5:6:1");

  std::string data127;
  for (int i = 1; i <= 127; ++i) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", i);
    data127 += pair;
  }
  EXPECT_EQ(Record(),
            (std::vector<std::string>{
                R"({"code":16386,"data":")" + data127 + R"(","length":200,"request":"command","result":0})",
                R"({"code":20737,"data":"","length":0,"request":"command","result":0})",
                R"({"count":1,"enabled":1,"entries":[[10,23,127]],"request":"schedule","result":0})",
                R"({"code":22272,"data":"","length":0,"request":"command","result":0})",
                R"({"count":1,"enabled":0,"entries":[[5,6,1]],"request":"schedule","result":0})",
                R"({"code":22273,"data":"","length":0,"request":"command","result":0})",
            }));
  EXPECT_EQ(ReadSerial(serial_, 1, Ms(200)), "");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

TEST_F(HWChannel, WithTheControllerCommandsAreLettersOnTheSerialLine) {
  Start(true);
  StartBios();
  struct Case {
    const char* code;
    std::string letters;
  } cases[] = {{"0x4002", "4"}, {"0x5205", "LA1"}, {"0x5301", "3"}, {"0x0855", "8"},
               {"0x1123", ";"}, {"0x5801", "t"}};
  for (const Case& c : cases) {
    Run(std::string("hw-probe command ") + c.code + " 3");
    EXPECT_EQ(ReadSerial(serial_, c.letters.size(), Ms(5000)), c.letters) << c.code;
  }
  // The schedule goes to the driver and the controller hears that one is armed.
  Run("hw-probe schedule 1 30:12:1");
  EXPECT_EQ(ReadSerial(serial_, 1, Ms(5000)), "s");
  EXPECT_EQ(Record(), (std::vector<std::string>{
                          R"({"count":1,"enabled":1,"entries":[[30,12,1]],"request":"schedule","result":0})"}));
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

// The updater in place of the reboot command, on a network install (no
// "/initrd"): it reads the hardware clock, arms the power-on a minute ahead,
// tells the controller and powers the machine off, which ends QEMU.
TEST_F(HWChannel, RebootArmsThePowerOnAndPowersOff) {
  std::string records = Image("records.img", 8 << 20);
  ASSERT_TRUE(Output({"/sbin/mkfs.ext2", "-q", "-F", records}));
  guest_.AddDisk(records);
  // ext4 serves ext2 and wants the CRC32c driver.
  for (const char* m : {"ext4", "crc32c_generic"}) guest_.AddModule(m);
  guest_.AddFile(UPDATER_PATH, "/sbin/reboot");
  Start(true);
  // The record outlives the guest on its own disk.
  Run("mount -t ext2 /dev/vda /run/zarnplatform");
  Run("echo '{\"clock\": [45, 59, 23, 0, 0, 0, 0]}' > /run/zarnplatform/zarnbios.json");
  StartBios();
  guest_.Type("/sbin/reboot");
  EXPECT_EQ(ReadSerial(serial_, 1, kStep), "s");
  ASSERT_TRUE(guest_.WaitExit(kStep)) << guest_.Console();
  EXPECT_NE(guest_.Console().find("reboot: Power down"), std::string::npos) << guest_.Console();
  // 23:59:45 and one minute ahead, rounded up past the half minute: 00:01.
  EXPECT_EQ(Output({"/sbin/debugfs", "-R", "cat /zarnbios.record", records}),
            R"({"request":"clock","result":0})"
            "\n"
            R"({"count":1,"enabled":1,"entries":[[1,0,127]],"request":"schedule","result":0})"
            "\n");
}

// Without the clock the power-on cannot be armed, and the machine stays up.
TEST_F(HWChannel, RebootWithoutTheClockDoesNotPowerOff) {
  guest_.AddFile(UPDATER_PATH, "/sbin/reboot");
  Start(true);
  Run("echo '{\"fail\": [\"clock\"]}' > /run/zarnplatform/zarnbios.json");
  StartBios();
  Run("/sbin/reboot");
  EXPECT_EQ(Record(), (std::vector<std::string>{R"({"request":"clock","result":-1})"}));
  EXPECT_EQ(ReadSerial(serial_, 1, Ms(200)), "");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

}  // namespace
}  // namespace lane
