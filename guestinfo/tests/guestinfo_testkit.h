// What the guest information tests share: the channel as the daemons leave
// it with the host peer in the bridge's place, and the platform fixtures.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hostpeer/host_peer.h"
#include "testbed/channel.h"
#include "testbed/files.h"
#include "vmcomm.h"

namespace guestinfo_testkit {

// Fresh queues and channel files, and the host peer serving in the
// background until the test ends.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(VMCOMM_EXPIRED_FILE);
    testbed::PrepareChannelFiles();
    for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
      ASSERT_EQ(VMCommMsgClear(key), 0);
      ASSERT_EQ(VMCommInitMsgQueue(key), 0);
    }
    serving_ = std::thread([this] { peer_.ServeUntil(stop_); });
  }
  void TearDown() override {
    stop_ = true;
    serving_.join();
  }

  hostpeer::HostPeer peer_{hostpeer::QueueLink()};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// A reply of raw bytes, its stated length the byte count unless given.
inline hostpeer::Reply RawReply(std::string data, int32_t errCode = VMCOMM_ERR_NONE,
                                std::optional<uint32_t> statedLength = std::nullopt) {
  hostpeer::Reply r;
  r.data = std::move(data);
  r.errCode = errCode;
  r.dataOutLen = statedLength;
  return r;
}

// A fixture processor table bound over /proc/cpuinfo for the scope.
class CpuinfoFixture {
 public:
  explicit CpuinfoFixture(const std::string& table) {
    testbed::WriteFile(path_, table);
    bound_ = mount(path_.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(bound_) << "bind over /proc/cpuinfo";
  }
  ~CpuinfoFixture() {
    if (bound_) umount2("/proc/cpuinfo", MNT_DETACH);
    unlink(path_.c_str());
  }

 private:
  std::string path_ = "/tmp/cpuinfo.fixture";
  bool bound_ = false;
};

}  // namespace guestinfo_testkit

#include <vector>

#include "testbed/syslog_capture.h"

namespace guestinfo_testkit {

// The log lines of the given modules since the cursor, as "module: text",
// waiting for at least `atLeast` records.
inline std::vector<std::string> ModuleLines(const testbed::LogCursor& log,
                                            const std::vector<std::string>& modules,
                                            size_t atLeast = 0) {
  auto ofModules = [&](const testbed::LogRecord& rec) {
    for (const std::string& module : modules) {
      if (!testbed::AfterModulePrefix(rec.text, module).empty()) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const testbed::LogRecord& rec : log.Matching(ofModules, atLeast)) {
    for (const std::string& module : modules) {
      std::string text = testbed::AfterModulePrefix(rec.text, module);
      if (!text.empty()) out.push_back(module + ": " + text);
    }
  }
  return out;
}

}  // namespace guestinfo_testkit
