// A host that never answers the pre-boot handshake: 20 s, then status 255.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_netpreinit.h"
#include "testbed/syslog_capture.h"

namespace {

// A silent reply makes AskHost wait out all of netpreinit's kHostWaitUs (20,000,000 µs). The run
// ends in the send-failure branch and exits 255.
TEST_F(NetpreinitTest, SilentHostTimesOutAfterTwentySeconds) {
  hostpeer::Reply silent;
  silent.silent = true;
  peer_.SetReply(CMD_HOST_GUEST_PRE_BOOT_READY, silent);
  testbed::LogCursor log;
  auto start = hostpeer::Clock::now();
  EXPECT_EQ(RunNetpreinit(), 255);
  EXPECT_GE(hostpeer::Clock::now() - start, hostpeer::Ms(20000));
  EXPECT_EQ(log.TextsOf("netpreinit", 1),
            std::vector<std::string>{
                "Fail to send command CMD_HOST_GUEST_PRE_BOOT_READY to host, commError=7"});
}

}  // namespace
