// Daemon start-up, run for real: each case starts a detaching child, which
// reports the start-up's result through a file once it is on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed/channel.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "vmcomm.h"
#include "vmcomm_mgr.h"

namespace {

constexpr const char* kPidFile = "/var/run/startup_test.pid";
constexpr const char* kResult = "/tmp/startup.result";


// Runs the daemon start-up in a detached child; its result, and the pid it
// ended up with, as "rc pid".
std::string StartDaemon() {
  unlink(kResult);
  int parentExit = testbed::RunInChild([] {
    int rc = VMCommDaemonInit(kPidFile);
    std::ofstream(std::string(kResult) + ".tmp") << rc << " " << getpid();
    rename((std::string(kResult) + ".tmp").c_str(), kResult);
    return 0;
  });
  EXPECT_EQ(parentExit, 0) << "the starting process always ends with 0";
  for (int i = 0; i < 300 && access(kResult, F_OK) != 0; ++i) usleep(10000);
  return testbed::ReadFile(kResult);
}

int ResultCode(const std::string& result) { return std::stoi(result); }

// Each case starts from a machine where no daemon ever ran.
class DaemonStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(kPidFile);
    std::filesystem::remove_all(VMCOMM_DIR);
  }
};

TEST_F(DaemonStartup, PreparesFolderFilesQueuesAndPidFile) {
  testbed::LogCursor log;
  std::string result = StartDaemon();
  ASSERT_EQ(ResultCode(result), 0) << result;
  struct stat st;
  ASSERT_EQ(stat(VMCOMM_DIR, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(testbed::ReadFile(VMCOMM_KEY_FILE), "");
  EXPECT_EQ(testbed::ReadFile(VMCOMM_EXPIRED_FILE), "");
  std::string pid = result.substr(result.find(' ') + 1);
  EXPECT_NE(testbed::ReadFile(kPidFile).find(pid), std::string::npos) << testbed::ReadFile(kPidFile);
  for (int key : {2, 3, 6}) EXPECT_EQ(testbed::QueueDepth(key), 0) << key;
}

TEST_F(DaemonStartup, KeepsExistingFilesAndWipesOnlyTheQueues) {
  testbed::PrepareChannelFiles();
  testbed::WriteFile(VMCOMM_EXPIRED_FILE, "77 6 3\n");
  VMCommMessage msg{};
  msg.mtype = 5;
  ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_HOST_REQUEST, &msg), 0);
  ASSERT_EQ(ResultCode(StartDaemon()), 0);
  EXPECT_EQ(testbed::ReadFile(VMCOMM_EXPIRED_FILE), "77 6 3\n");
  EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_HOST_REQUEST), 0);
}

TEST_F(DaemonStartup, SecondInstanceStopsBeforeTouchingTheQueues) {
  testbed::PrepareChannelFiles();
  testbed::WriteFile(kPidFile, std::to_string(getpid()) + "\n");  // we stand for the running daemon
  VMCommMessage msg{};
  msg.mtype = 5;
  ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_HOST_REQUEST, &msg), 0);
  testbed::LogCursor log;
  EXPECT_EQ(ResultCode(StartDaemon()), -1);
  EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_HOST_REQUEST), 1);
  EXPECT_EQ(log.TextsOf("vmcomm_mgr", 3),
            (std::vector<std::string>{"Another process is running", "Failed to daemonize",
                                      "Failed to init"}));
}

TEST_F(DaemonStartup, RefusesAChannelFolderOthersCouldWrite) {
  struct Case {
    mode_t mode;
    uid_t owner;
  } cases[] = {{0777, 0}, {0755, 1000}};
  for (const Case& c : cases) {
    mkdir(VMCOMM_DIR, 0755);
    ASSERT_EQ(chmod(VMCOMM_DIR, c.mode), 0);
    ASSERT_EQ(chown(VMCOMM_DIR, c.owner, 0), 0);
    testbed::LogCursor log;
    EXPECT_EQ(ResultCode(StartDaemon()), -1) << std::oct << c.mode << " " << c.owner;
    std::vector<std::string> lines = log.TextsOf("vmcomm_mgr", 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Unsafe folder '/tmp/zarnvmcomm/'", 0), 0u) << lines[0];
    rmdir(VMCOMM_DIR);
  }
}

}  // namespace
