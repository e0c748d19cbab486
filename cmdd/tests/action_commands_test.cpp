// The commands that act on the guest: power off, reboot, configuration reset
// and the web API relay. Run in process through the dispatcher, as a command
// process runs them, and through both daemons on the fake port.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest_command.h"
#include "platform_testkit.h"
#include "request_frame.h"
#include "tessard.h"
#include "testbed/files.h"
#include "testbed/guest_system.h"
#include "testbed/pids_group.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "zarnplatform_files.h"

namespace {

using hostpeer::Ms;
using platformtest::ParseJson;
using platformtest::ReadRecord;
using platformtest::WriteFixture;

// Must match the text the set-network handler puts into SERVER_ADDR, since the runner's record is
// compared with it.
constexpr const char* kNoRedirect = "Let ZARN.Core.Network.Ethernet does not redirect.";
constexpr const char* kResetTool = "/usr/zarn/sbin/zarnmirqdefault";
// Folder where the script at the tool's path writes what it saw.
constexpr const char* kResetOut = "/tmp/reset/";

using cmdtest::Request;

// Runs the dispatcher in this process, without the daemon's fork, so the answered frame can be
// checked; errCode and dataOutLen are the request's, to see which of them the answer keeps.
CommandFrame Dispatch(uint32_t command, const std::string& data, int32_t errCode = 0,
                 uint32_t dataOutLen = 0) {
  CommandFrame f = Request(command, data);
  f.frame.errCode = errCode;
  f.frame.dataOutLen = dataOutLen;
  TessardDispatch(&f);
  return f;
}

std::string Text(const VMCommMessage& m) {
  const char* text = reinterpret_cast<const char*>(m.dataBuf);
  // Bounded by the data area, so an unterminated answer is never read past it.
  return std::string(text, strnlen(text, sizeof m.dataBuf));
}

// Checks every byte, not just the first, because the power commands clear the whole area.
bool AllZero(const VMCommMessage& m) {
  for (uint8_t b : m.dataBuf) {
    if (b != 0) return false;
  }
  return true;
}

// The record's entries once it holds at least count of them, or what it
// holds when the wait is over.
std::vector<Json::Value> WaitForRecord(const std::string& name, size_t count,
                                       Ms wait = Ms(3000)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<Json::Value> entries = ReadRecord(name);
  // Polls every 20 ms, since detached processes write their records at a time of their own.
  while (entries.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Ms(20));
    entries = ReadRecord(name);
  }
  return entries;
}

// nullptr unsets the variable, so an unset value and an empty one can be told apart in the cases.
void SetServerAddr(const char* value) {
  if (value == nullptr) {
    unsetenv("SERVER_ADDR");
  } else {
    setenv("SERVER_ADDR", value, 1);
  }
}

std::optional<std::string> ServerAddr() {
  const char* value = getenv("SERVER_ADDR");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The reset tool's stand-in reports what it was given and how it was
// started, waits for as long as "delay" says, leaves "done" last and exits
// with the code in "exit".
void LayResetTool(int exitCode, const char* delay = "0") {
  // Earlier reports are removed, so a missing file means the tool never got that far.
  system("mkdir -p /usr/zarn/sbin /tmp/reset && rm -f /tmp/reset/*");
  testbed::WriteFile(std::string(kResetOut) + "exit", std::to_string(exitCode));
  testbed::WriteFile(std::string(kResetOut) + "delay", delay);
  // After the text up to ") " in /proc stat is dropped, $4 is the session id and ${17} the nice
  // value; "leader" is written only when the session id equals the script's own pid.
  testbed::WriteFile(kResetTool,
                     "#!/bin/sh\n"
                     "out=/tmp/reset\n"
                     "echo \"$@\" > $out/args\n"
                     "tr '\\0' '\\n' < /proc/$$/environ > $out/environ\n"
                     "readlink /proc/$$/cwd > $out/cwd\n"
                     "stdio=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\"\n"
                     "echo \"$stdio $(readlink /proc/$$/fd/2)\" > $out/stdio\n"
                     "stat=$(cat /proc/$$/stat)\n"
                     "set -- ${stat#*) }\n"
                     "[ \"$4\" = $$ ] && echo leader > $out/session\n"
                     "echo \"${17}\" > $out/nice\n"
                     "sleep $(cat $out/delay)\n"
                     "echo done > $out/done\n"
                     "exit $(cat $out/exit)\n");
  // Made executable so that the reset handler can run it.
  chmod(kResetTool, 0755);
}

std::string ResetOut(const std::string& name) { return testbed::ReadFile(kResetOut + name); }

class ActionCommands : public ::testing::Test {
 protected:
  // Each test starts with a platform that allows power actions, a web API fixture that answers the
  // network set and the echo call, and SERVER_ADDR unset.
  void SetUp() override {
    platformtest::ResetPlatformDir();
    WriteFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE, R"({"result": 0})");
    WriteFixture(ZARNPLATFORM_WEBAPI_FIXTURE,
                 R"({"ZARN.Core.Network.Ethernet": {"set": {"success": true}},
                     "ZARN.Test.Echo": {"get": {"data": {"v": 1}, "success": true}}})");
    unsetenv("SERVER_ADDR");
  }
};

// mode is the value expected in the power-off record, texts the caller texts the feasibility check
// should see, and module the log module of the command.
struct PowerCase {
  uint32_t command;
  int mode;
  const char* texts;
  const char* module;
};
// Power off passes "vmcmd" to the check and reboot passes nothing, hence the empty array.
const PowerCase kPowerCases[] = {{CMD_GUEST_POWEROFF, 0, R"(["vmcmd"])", "guest_poweroff"},
                                 {CMD_GUEST_REBOOT, 1, "[]", "guest_reboot"}};

TEST_F(ActionCommands, PowerStartsDetachedAndAnswersEmpty) {
  for (const PowerCase& c : kPowerCases) {
    SCOPED_TRACE(c.module);
    // Reset per case so the feasibility record holds only this command's call.
    platformtest::ResetPlatformDir();
    WriteFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE, R"({"result": 0})");
    CommandFrame f = Dispatch(c.command, "ignored", 9, 5);
    EXPECT_EQ(f.frame.isSuccess, 1u);
    // The request's dataOutLen of 5 must come back as 0, since a power command always answers with
    // an empty area.
    EXPECT_EQ(f.frame.errCode, 9) << "success leaves the request's code";
    EXPECT_EQ(f.frame.dataOutLen, 0u);
    EXPECT_TRUE(AllZero(f.frame));
    auto asked = ReadRecord(ZARNPLATFORM_FEASIBILITY_RECORD);
    ASSERT_EQ(asked.size(), 1u);
    // The three numbers the handlers pass to the feasibility check.
    EXPECT_EQ(asked[0]["args"], ParseJson("[7,1,0]"));
    EXPECT_EQ(asked[0]["texts"], ParseJson(c.texts));
    // The action runs in a process nobody waits for, so its record is awaited rather than read at
    // once.
    auto started = WaitForRecord(ZARNPLATFORM_POWEROFF_RECORD, 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["args"], ParseJson("[" + std::to_string(c.mode) + ",0]"));
  }
}

TEST_F(ActionCommands, PowerRefusedOrUnforkableChangesNothing) {
  // A group limited to one process, so that a process which joins it cannot fork.
  testbed::PidsGroup group(1);  // the command process alone: no fork succeeds
  ASSERT_TRUE(group.Ready());
  for (const PowerCase& c : kPowerCases) {
    SCOPED_TRACE(c.module);
    WriteFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE, R"({"result": 1})");
    testbed::LogCursor log;
    CommandFrame refused = Dispatch(c.command, "ignored", 0, 5);
    EXPECT_EQ(refused.frame.isSuccess, 0u);
    EXPECT_EQ(refused.frame.errCode, VMCOMM_ERR_FAILED);
    EXPECT_EQ(refused.frame.dataOutLen, 0u) << "the cleared area's length, not the request's";
    EXPECT_TRUE(AllZero(refused.frame));
    EXPECT_TRUE(log.TextsOf(c.module).empty()) << "a refusal is not logged";

    WriteFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE, R"({"result": 0})");
    // The fork failure runs in a child that joins the group, so this test process can still fork;
    // the child exits 0 when the answer is right, 1 when it could not join and 2 otherwise.
    int rc = testbed::RunInChild([&] {
      if (!group.Join()) return 1;
      CommandFrame f = Dispatch(c.command, "ignored", 0, 5);
      return f.frame.isSuccess == 0 && f.frame.errCode == VMCOMM_ERR_FAILED &&
                     f.frame.dataOutLen == 0
                 ? 0
                 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.TextsOf(c.module, 1), std::vector<std::string>{"Failed to fork"});
  }
  // Gives any action that was wrongly started time to write its record before the check.
  std::this_thread::sleep_for(Ms(200));
  EXPECT_TRUE(ReadRecord(ZARNPLATFORM_POWEROFF_RECORD).empty()) << "nothing was started";
}

TEST_F(ActionCommands, ResetToolRunsDetachedAndIsAwaited) {
  // The tool sleeps 0.3 s, so a "done" report read right after the dispatch shows the answer
  // waited for it.
  LayResetTool(0, "0.3");
  // The working folder, an extra variable and nice 5 are set here so the reports can show that the
  // tool did not inherit them.
  ASSERT_EQ(chdir("/tmp"), 0);
  setenv("ZEM_NOT_FOR_THE_TOOL", "1", 1);
  setpriority(PRIO_PROCESS, 0, 5);
  CommandFrame f = Dispatch(CMD_GUEST_RESET, "xy", 9, 5);
  // Restored at once so later tests run with the test process's normal priority and environment.
  setpriority(PRIO_PROCESS, 0, 0);
  unsetenv("ZEM_NOT_FOR_THE_TOOL");
  EXPECT_EQ(ResetOut("done"), "done\n") << "answered only once the tool ended";
  EXPECT_EQ(f.frame.isSuccess, 1u);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_NONE) << "the one handler that stores 0";
  EXPECT_EQ(f.frame.dataOutLen, 0u);
  EXPECT_EQ(f.frame.dataBuf[0], 0);
  EXPECT_EQ(ResetOut("args"), "--reset-config\n");
  // Only PATH reaches the tool, with the test process's own value.
  EXPECT_EQ(ResetOut("environ"), std::string("PATH=") + getenv("PATH") + "\n");
  EXPECT_EQ(ResetOut("cwd"), "/\n");
  EXPECT_EQ(ResetOut("stdio"), "/dev/null /dev/null /dev/null\n");
  EXPECT_EQ(ResetOut("session"), "leader\n");
  EXPECT_EQ(ResetOut("nice"), "0\n");
}

TEST_F(ActionCommands, ResetFailureIsLoggedAndAnswered) {
  // Both an exit code of 1 and a missing tool must log "Failed to reset" and answer with
  // VMCOMM_ERR_FAILED and length 0.
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "tool exits 1" : "tool missing");
    LayResetTool(1);
    if (!present) unlink(kResetTool);
    testbed::LogCursor log;
    CommandFrame f = Dispatch(CMD_GUEST_RESET, "xy", 0, 5);
    EXPECT_EQ(f.frame.isSuccess, 0u);
    EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
    EXPECT_EQ(f.frame.dataOutLen, 0u);
    EXPECT_EQ(f.frame.dataBuf[0], 0);
    EXPECT_EQ(log.TextsOf("guest_reset", 1), std::vector<std::string>{"Failed to reset"});
  }
}

TEST_F(ActionCommands, OtherVersionsDoNothing) {
  LayResetTool(0);
  testbed::LogCursor log;
  for (uint32_t code : {CMD_GUEST_WEBAPI, CMD_GUEST_POWEROFF, CMD_GUEST_REBOOT, CMD_GUEST_RESET,
                        CMD_GUEST_SET_NETWORK}) {
    // The third argument asks for version 2, which every handler refuses before doing anything.
    CommandFrame f = Request(code, R"({"api":"ZARN.Test.Echo","version":1,"method":"get"})", 2);
    f.frame.dataOutLen = 5;
    TessardDispatch(&f);
    EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_BAD_VERSION) << code;
    EXPECT_EQ(f.frame.isSuccess, 0u);
    // The handler set no length of its own, so the dispatcher leaves the request's 5, and the area
    // still holds the request text.
    EXPECT_EQ(f.frame.dataOutLen, 5u) << "the request's own length comes back";
    EXPECT_EQ(Text(f.frame), R"({"api":"ZARN.Test.Echo","version":1,"method":"get"})");
  }
  // A version refusal writes no log line at all.
  EXPECT_TRUE(log.Since().empty());
  EXPECT_EQ(ResetOut("done"), "<missing>");
  EXPECT_TRUE(ReadRecord(ZARNPLATFORM_FEASIBILITY_RECORD).empty());
  EXPECT_TRUE(ReadRecord(ZARNPLATFORM_WEBAPI_RECORD).empty());
}

TEST_F(ActionCommands, RelayHandsTheWholeRequestToTheRunner) {
  // Version 2 is passed on unchanged, since the relay only checks that it is an int; "extra" shows
  // the whole request reaches the runner as its parameters.
  const std::string request =
      R"({"api":"ZARN.Test.Echo","version":2,"method":"get","extra":{"k":[1,"two"]}})";
  for (uint32_t code : {CMD_GUEST_WEBAPI, CMD_GUEST_SET_NETWORK}) {
    platformtest::ResetPlatformDir();
    WriteFixture(ZARNPLATFORM_WEBAPI_FIXTURE,
                 R"({"ZARN.Test.Echo": {"get": {"data": {"v": 1}, "success": true}}})");
    CommandFrame f = Dispatch(code, request, 9);
    EXPECT_EQ(f.frame.isSuccess, 1u) << code;
    EXPECT_EQ(f.frame.errCode, 9);
    EXPECT_EQ(Text(f.frame), R"({"data":{"v":1},"success":true})");
    // The stored length counts the NUL.
    EXPECT_EQ(f.frame.dataOutLen, Text(f.frame).size() + 1);
    auto calls = ReadRecord(ZARNPLATFORM_WEBAPI_RECORD);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["api"], "ZARN.Test.Echo");
    EXPECT_EQ(calls[0]["version"], 2);
    EXPECT_EQ(calls[0]["method"], "get");
    EXPECT_EQ(calls[0]["user"], "admin");
    EXPECT_EQ(calls[0]["request"], ParseJson(request));

    // An API that does not exist is the runner's business; its answer goes back.
    CommandFrame unknown = Dispatch(code, R"({"api":"ZARN.None","version":1,"method":"get"})");
    EXPECT_EQ(unknown.frame.isSuccess, 1u);
    EXPECT_EQ(Text(unknown.frame), R"({"success":false})");
  }
}

TEST_F(ActionCommands, RequestsOfTheWrongShapeAreInvalid) {
  struct Shape {
    std::string text;
    // False marks text that does not parse at all.
    bool json;  // parses, but is not a usable request
  } shapes[] = {
      {"", false},
      {"{\"api\":", false},
      {R"({"version":1,"method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","version":1})", true},
      {R"({"api":7,"version":1,"method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","version":"1","method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","version":1.5,"method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","version":1e30,"method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","version":1,"method":["get"]})", true},
      // The runner would take the name before the NUL, the request another.
      {R"({"api":"ZARN.Test.Echo\u0000b","version":1,"method":"get"})", true},
      {R"({"api":"ZARN.Test.Echo","version":1,"method":"get\u0000x"})", true},
      {R"([{"api":"ZARN.Test.Echo","version":1,"method":"get"}])", true},
      {R"("api")", true},
      {"12", true},
      {"null", true},
  };
  struct Command {
    uint32_t code;
    const char* module;
    std::string notJson;  // the log line for text that is not JSON
    const char* badShape;
  } commands[] = {
      {CMD_GUEST_WEBAPI, "vmhandle_webapi", "Failed to read request string",
       "Guest webapi: Invalid parameters"},
      {CMD_GUEST_SET_NETWORK, "guest_set_network", "Can not parse szDataIn to JSON. (", "Invalid parameters."},
  };
  for (const Command& c : commands) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(c.module + (" " + s.text));
      testbed::LogCursor log;
      CommandFrame f = Dispatch(c.code, s.text, 0, 5);
      EXPECT_EQ(f.frame.isSuccess, 0u);
      EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_INVALID_PARAM);
      // A refused shape leaves the request's length and text in the frame, since no handler writes
      // before its checks pass.
      EXPECT_EQ(f.frame.dataOutLen, 5u);
      EXPECT_EQ(Text(f.frame), s.text) << "a failed command writes nothing";
      // Empty text fails the length check, text that does not parse logs the parse message, which
      // set-network follows with the text in parentheses (so "{"api":" logs Can not parse szDataIn
      // to JSON. ({"api":)), and parsed text of the wrong shape logs the shape message.
      std::string expected = s.text.empty() ? "Invalid parameter"
                             : s.json       ? c.badShape
                             : c.code == CMD_GUEST_WEBAPI ? c.notJson
                                                          : c.notJson + s.text + ")";
      EXPECT_EQ(log.TextsOf(c.module, 1), std::vector<std::string>{expected});
    }
  }
  EXPECT_TRUE(ReadRecord(ZARNPLATFORM_WEBAPI_RECORD).empty()) << "no call was made";
}

TEST_F(ActionCommands, SetNetworkOverridesServerAddrForTheCallOnly) {
  const std::string set = R"({"api":"ZARN.Core.Network.Ethernet","version":1,"method":"set"})";
  const std::string missing = R"({"api":"ZARN.Core.Network.Ethernet","version":1})";
  // A non-empty earlier value is put back after the call; an unset or empty one leaves the
  // override in place; a request without a method fails before the override, so no call is made
  // and the value is untouched; the plain relay never touches the variable.
  struct Case {
    uint32_t code;
    const std::string& request;
    const char* before;
    const char* seen;  // by the runner; nullptr: unset
    const char* after;
  } cases[] = {
      {CMD_GUEST_SET_NETWORK, set, "10.0.0.5", kNoRedirect, "10.0.0.5"},
      {CMD_GUEST_SET_NETWORK, set, nullptr, kNoRedirect, kNoRedirect},
      {CMD_GUEST_SET_NETWORK, set, "", kNoRedirect, kNoRedirect},
      {CMD_GUEST_SET_NETWORK, missing, "10.0.0.5", nullptr, "10.0.0.5"},
      {CMD_GUEST_WEBAPI, set, "10.0.0.5", "10.0.0.5", "10.0.0.5"},
      {CMD_GUEST_WEBAPI, set, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.request + " " + (c.before ? c.before : "unset"));
    platformtest::ResetPlatformDir();
    SetServerAddr(c.before);
    Dispatch(c.code, c.request);
    auto calls = ReadRecord(ZARNPLATFORM_WEBAPI_RECORD);
    if (c.request == missing) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      // The record shows the SERVER_ADDR the runner saw, null when it was unset.
      EXPECT_EQ(calls[0]["server_addr"], c.seen ? Json::Value(c.seen) : Json::Value());
    }
    EXPECT_EQ(ServerAddr(), c.after ? std::optional<std::string>(c.after) : std::nullopt);
  }
}

TEST_F(ActionCommands, LongAnswerIsCutToTheFrame) {
  // The answer text is {"data":" (9 bytes), 5000 x and "}, 5011 bytes in all, as the log line
  // below states.
  WriteFixture(ZARNPLATFORM_WEBAPI_FIXTURE,
               R"({"ZARN.Test.Big": {"get": {"data": ")" + std::string(5000, 'x') + R"("}}})");
  for (uint32_t code : {CMD_GUEST_WEBAPI, CMD_GUEST_SET_NETWORK}) {
    testbed::LogCursor log;
    CommandFrame f = Dispatch(code, R"({"api":"ZARN.Test.Big","version":1,"method":"get"})");
    EXPECT_EQ(f.frame.isSuccess, 1u);
    EXPECT_EQ(f.frame.dataOutLen, static_cast<uint32_t>(VMCOMM_MAX_DATA_SIZE));
    // The kept text is the 9-byte prefix and as many x as fill the area less its NUL, which is
    // also the 4031 in the log.
    EXPECT_EQ(Text(f.frame), std::string(R"({"data":")") + std::string(VMCOMM_MAX_DATA_SIZE - 1 - 9, 'x'));
    EXPECT_EQ(log.TextsOf("webapi_exec", 1),
              std::vector<std::string>{"Response of ZARN.Test.Big is 5011 bytes, cut to 4031"});
  }
}

// Calls the workers directly on a heap block of exactly the data area's size, so the request
// text's length bound is what keeps the read inside it; the answer is written over the same block.
TEST_F(ActionCommands, FullDataAreaWithoutNulIsReadWithinIt) {
  // Exactly the data area, no terminator behind it: a read past the end
  // would hit the sanitizer's redzone of this heap block.
  std::string text = R"({"api":"ZARN.Test.Echo","version":1,"method":"get","pad":")";
  // The closing quote and brace take the last 2 bytes, making the text exactly the data area's
  // size.
  const size_t pad = VMCOMM_MAX_DATA_SIZE - text.size() - 2;
  text += std::string(pad, 'p') + "\"}";
  ASSERT_EQ(text.size(), static_cast<size_t>(VMCOMM_MAX_DATA_SIZE));
  for (auto worker : {VMHandleWebapi, GuestSetNetwork}) {
    std::vector<uint8_t> area(text.begin(), text.end());
    int32_t error = 0, dataOutLen = 0;
    EXPECT_EQ(worker(&error, area.data(), VMCOMM_MAX_DATA_SIZE, area.data(), &dataOutLen), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(area.data()), R"({"data":{"v":1},"success":true})");
  }
  auto calls = ReadRecord(ZARNPLATFORM_WEBAPI_RECORD);
  ASSERT_EQ(calls.size(), 2u);
  // The second call is set-network's; the whole pad arrived, so the request was read up to the
  // area's last byte.
  EXPECT_EQ(calls[1]["request"]["pad"].asString(), std::string(pad, 'p'));
}

// Through both daemons, as the host sees it.
testbed::GuestSystemOptions BothDaemons() {
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  options.tessard = TESSARD_PATH;
  return options;
}

// The mtype is the id under which the peer waits for the answer.
VMCommMessage HostFrame(int64_t mtype, uint32_t command, const std::string& data,
                        int32_t errCode) {
  CommandFrame f = Request(command, data);
  f.frame.mtype = mtype;
  f.frame.errCode = errCode;
  return f.frame;
}

TEST_F(ActionCommands, ThroughBothDaemons) {
  LayResetTool(0, "1");
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  hostpeer::HostPeer& peer = guest.Peer();

  for (const PowerCase& c : kPowerCases) {
    // A distinct id per command, so each answer is matched to its own request.
    int64_t id = 9000 + c.command;
    peer.SendFrame(HostFrame(id, c.command, "", 0));
    auto answer = peer.WaitAnswer(id, Ms(3000));
    ASSERT_TRUE(answer) << c.module;
    EXPECT_EQ(answer->isSuccess, 1u);
    EXPECT_EQ(answer->dataOutLen, 0u);
    // A second answer would mean the detached process ran the dispatcher's reply.
    EXPECT_FALSE(peer.WaitAnswer(id, Ms(300))) << "the power process sends no second reply";
  }
  auto started = WaitForRecord(ZARNPLATFORM_POWEROFF_RECORD, 2);
  ASSERT_EQ(started.size(), 2u);
  std::vector<Json::Value> modes = {started[0]["args"], started[1]["args"]};
  // The two actions run in processes of their own, so their records may come in either order.
  EXPECT_NE(std::find(modes.begin(), modes.end(), ParseJson("[0,0]")), modes.end());
  EXPECT_NE(std::find(modes.begin(), modes.end(), ParseJson("[1,0]")), modes.end());

  auto sent = std::chrono::steady_clock::now();
  peer.SendFrame(HostFrame(9012, CMD_GUEST_RESET, "", 9));
  auto reset = peer.WaitAnswer(9012, Ms(5000));
  ASSERT_TRUE(reset);
  // The tool sleeps 1 s, so an earlier answer would mean it was not waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, Ms(1000)) << "the tool sleeps 1 s";
  EXPECT_EQ(reset->errCode, VMCOMM_ERR_NONE);
  EXPECT_EQ(reset->isSuccess, 1u);

  hostpeer::HostCommand set;
  set.command = CMD_GUEST_SET_NETWORK;
  set.data = R"({"api":"ZARN.Core.Network.Ethernet","version":1,"method":"set","ip":"10.1.1.1"})";
  auto answer = guest.Ask(set);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_EQ(Text(*answer), R"({"success":true})");
  // 16 characters of {"success":true} plus the NUL.
  EXPECT_EQ(answer->dataOutLen, 17u);
  auto calls = ReadRecord(ZARNPLATFORM_WEBAPI_RECORD);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["server_addr"], kNoRedirect);
  EXPECT_EQ(calls[0]["request"]["ip"], "10.1.1.1");

  hostpeer::HostCommand shapeless;
  shapeless.command = CMD_GUEST_WEBAPI;
  // An array as "api" fails the shape check, so the relay refuses it.
  shapeless.data = R"({"api":["x"],"version":1,"method":"get"})";
  auto refused = guest.Ask(shapeless);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->isSuccess, 0u);
  EXPECT_EQ(refused->errCode, VMCOMM_ERR_INVALID_PARAM);
}

}  // namespace
