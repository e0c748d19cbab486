// Host requests through both daemons: written to the fake port by the host
// peer, carried by morvend, run by tessard, answered on the port.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform_testkit.h"
#include "testbed/guest_system.h"
#include "testbed/pids_group.h"
#include "testbed/syslog_capture.h"

namespace {

using hostpeer::HostCommand;
using hostpeer::Ms;

// Bounded by the buffer's size, so a frame with no NUL in its data area yields the whole area and
// is never read past.
std::string Text(const VMCommMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.dataBuf),
                     strnlen(reinterpret_cast<const char*>(m.dataBuf), sizeof m.dataBuf));
}

// Options that start both daemons; the fork test builds its own with morvend only, so that tessard
// can be started on its own terms.
testbed::GuestSystemOptions BothDaemons() {
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  options.tessard = TESSARD_PATH;
  return options;
}

// Before each case the platform directory is reset and the web settings and boot step 4 are
// written, the same fixtures the in-process query tests use.
class Tessard : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::ResetPlatformDir();
    platformtest::WriteFixture("zarnw3.json",
                               R"({"http_port": 5000, "https_port": 5001, "force_ssl": true})");
    platformtest::WriteFixture("zarnsdk.json", R"({"boot_step": 4})");
  }
};

// The answer must be the request's own frame turned around: its mtype kept, isRequest cleared, and
// dataInLen still 1 for the "x" sent.
TEST_F(Tessard, UptimeComesBackOnTheSameFrame) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  HostCommand cmd;
  cmd.command = CMD_GUEST_GET_UPTIME;
  cmd.mtype = 424242;
  cmd.data = "x";
  auto answer = guest.Ask(cmd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->mtype, 424242);
  EXPECT_EQ(answer->isRequest, 0u);
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_EQ(answer->errCode, 0);
  EXPECT_EQ(answer->command, static_cast<uint32_t>(CMD_GUEST_GET_UPTIME));
  EXPECT_EQ(answer->dataInLen, 1u) << "the request's length travels back";
  std::string text = Text(*answer);
  // The output length counts the terminating NUL, so it is one more than the text.
  EXPECT_EQ(answer->dataOutLen, text.size() + 1);
  EXPECT_EQ(text.rfind("{\"data\":{\"uptime\":", 0), 0u) << text;
  // The last 17 characters are exactly the closing brace of data plus ,"success":true}.
  EXPECT_EQ(text.substr(text.size() - 17), "},\"success\":true}");
}

// Each failure keeps the data as sent, reports no output length and sets isSuccess to 0; only
// errCode tells the cases apart.
TEST_F(Tessard, UnknownCommandsAndVersionsAreAnsweredWithTheirCodes) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  struct Case {
    uint32_t command;
    uint32_t version;
    int32_t errCode;
  } cases[] = {{3, 1, VMCOMM_ERR_UNKNOWN_COMMAND},  {4, 1, VMCOMM_ERR_UNKNOWN_COMMAND},
               {7, 1, VMCOMM_ERR_UNKNOWN_COMMAND},
               {CMD_GUEST_MAX, 1, VMCOMM_ERR_UNKNOWN_COMMAND},  // past the table
               {4294967295u, 1, VMCOMM_ERR_UNKNOWN_COMMAND},
               {CMD_GUEST_GET_UPTIME, 0, VMCOMM_ERR_BAD_VERSION},
               {CMD_GUEST_TEST, 2, VMCOMM_ERR_BAD_VERSION}};
  // Each case waits for its own answer before the next is sent.
  for (const Case& c : cases) {
    HostCommand cmd;
    cmd.command = c.command;
    cmd.version = c.version;
    cmd.data = "as sent";
    auto answer = guest.Ask(cmd);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->errCode, c.errCode) << c.command << " v" << c.version;
    EXPECT_EQ(answer->isSuccess, 0u);
    EXPECT_EQ(Text(*answer), "as sent");
    EXPECT_EQ(answer->dataOutLen, 0u);
  }
}

TEST_F(Tessard, NoAnswerWithoutNeedResponse) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  HostCommand quiet;
  quiet.command = CMD_GUEST_GET_UPTIME;
  quiet.needResponse = 0;
  // With needResponse 0 the request still runs, but no frame comes back, so waiting 800 ms for its
  // id must time out.
  int64_t id = guest.Peer().Send(quiet);
  EXPECT_FALSE(guest.Peer().WaitAnswer(id, Ms(800)));
}

TEST_F(Tessard, BurstOfRequestsEachAnsweredByItsOwnType) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  std::vector<int64_t> ids;
  // All 20 are sent before any answer is awaited, so they queue up together.
  for (int i = 0; i < 20; ++i) {
    HostCommand cmd;
    cmd.command = i % 2 ? CMD_GUEST_GET_UPTIME : CMD_GUEST_TEST;
    cmd.data = "burst";
    ids.push_back(guest.Peer().Send(cmd));
  }
  std::set<int64_t> answered;
  for (int64_t id : ids) {
    auto answer = guest.Peer().WaitAnswer(id, Ms(5000));
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->isSuccess, 1u);
    answered.insert(answer->mtype);
  }
  // Twenty distinct mtypes show that no answer was sent twice or given another request's type.
  EXPECT_EQ(answered.size(), 20u);
}

// Run one after the other, two resets would take at least two seconds, so finishing under 1.9 s
// means both ran at once.
TEST_F(Tessard, SlowCommandsRunSideBySide) {
  // The reset tool takes a second; two resets sent together end together.
  ASSERT_EQ(system("mkdir -p /usr/zarn/sbin && printf '#!/bin/sh\\nsleep 1\\n' > "
                   "/usr/zarn/sbin/zarnmirqdefault && chmod 755 /usr/zarn/sbin/zarnmirqdefault"),
            0);
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  HostCommand reset;
  reset.command = CMD_GUEST_RESET;
  // The clock starts before the first send, so the bound covers both requests from start to
  // finish.
  auto begin = hostpeer::Clock::now();
  int64_t first = guest.Peer().Send(reset);
  int64_t second = guest.Peer().Send(reset);
  ASSERT_TRUE(guest.Peer().WaitAnswer(first, Ms(5000)));
  ASSERT_TRUE(guest.Peer().WaitAnswer(second, Ms(5000)));
  EXPECT_LT(hostpeer::Clock::now() - begin, Ms(1900)) << "the second did not wait for the first";
}

TEST_F(Tessard, FailedForkIsAnsweredByTheDaemonItself) {
  // A limit of two processes leaves room for the daemon only, so its fork for a command process
  // fails.
  testbed::PidsGroup group(2);  // the daemon itself, and no command process
  ASSERT_TRUE(group.Ready());
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  testbed::GuestSystem guest(options);
  ASSERT_TRUE(guest.Ready());
  testbed::LogCursor log;
  std::unique_ptr<testbed::Daemon> tessard =
      testbed::StartCommandDaemon(TESSARD_PATH, [&group] { group.Join(); });
  ASSERT_TRUE(tessard);
  HostCommand cmd;
  cmd.command = CMD_GUEST_GET_UPTIME;
  cmd.data = "x";
  auto answer = guest.Ask(cmd);
  ASSERT_TRUE(answer);
  // The daemon answers the failed fork itself with the fork error code rather than dropping the
  // request.
  EXPECT_EQ(answer->errCode, VMCOMM_ERR_FORK);
  EXPECT_EQ(answer->isSuccess, 0u);
  bool logged = false;
  // The cause must also be logged under tessard's tag, with a line starting with the fork failure
  // text.
  for (const std::string& line : log.TextsOf("tessard", 1)) {
    logged = logged || line.rfind("Failed to fork process: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
