// The pre-boot handshake: host replies against exit status and log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_netpreinit.h"
#include "testbed/syslog_capture.h"

namespace {

using hostpeer::TextReply;
using Lines = std::vector<std::string>;

// WalkDetail logs this line once for each set_net element whose success converts to true.
const char* const kSetNet = "Host has initialized the network setting of guest before guest boot up.";

// The line WalkDetail logs for each malformed element. For printable text, the quoted reply equals
// the reply as sent.
std::string Invalid(const std::string& reply) { return "Invalid output. (" + reply + ")"; }

// Uses data exactly as given, unlike TextReply. When statedLength is set, it is the length
// announced for the reply, which CutAtTheStatedLength sets to 5 to cut the text at '{"det'.
hostpeer::Reply Raw(std::string data, std::optional<uint32_t> statedLength = std::nullopt) {
  hostpeer::Reply r;
  r.data = std::move(data);
  r.dataOutLen = statedLength;
  return r;
}

// One table row: the peer's reply, the expected exit status, and netpreinit's log lines in order.
// PrintTo makes gtest show a failing row by its name.
struct Case {
  const char* name;
  hostpeer::Reply reply;
  int exit;
  Lines lines;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The first element lacks success, so it logs an invalid line and makes the status 255. The walk
// still goes on to the second element, which logs the set_net line.
const std::string kMissingSuccess =
    R"({"detail":[{"type":"set_net"},{"type":"set_net","success":true}]})";
// Members are read by conversion: "type" as text, "success" as a boolean; a
// value without such a form matches nothing and is no fault of the element.
const std::string kConvertedMembers =
    R"({"detail":[{"type":"set_net","success":1},{"type":"set_net","success":"yes"},)"
    R"({"type":1,"success":true},{"type":["set_net"],"success":true},)"
    R"({"type":"set_net","success":null},{"type":"set_net","success":{}}]})";
// The three non-object elements each log an invalid line, and the object after them still logs
// set_net.
const std::string kNotObjects =
    R"({"detail":["set_net",null,3,{"type":"set_net","success":true}]})";
// An object's two members are two elements that cannot be reached by index.
const std::string kDetailObject = R"({"detail":{"type":"set_net","success":true}})";

class NetpreinitReplies : public NetpreinitTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NetpreinitReplies, GiveExitStatusAndLines) {
  const Case& c = GetParam();
  peer_.SetReply(CMD_HOST_GUEST_PRE_BOOT_READY, c.reply);
  testbed::LogCursor log;
  EXPECT_EQ(RunNetpreinit(), c.exit);
  EXPECT_EQ(log.TextsOf("netpreinit", c.lines.size()), c.lines);
  // The request must already have reached the peer when netpreinit exits, hence a wait of 0 ms. It
  // goes out as version 1 with no input data.
  auto sent = peer_.WaitRequest(CMD_HOST_GUEST_PRE_BOOT_READY, hostpeer::Ms(0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->cmdVersion, 1u);
  EXPECT_EQ(sent->dataInLen, 0u);
}

// DetailAString and DetailNull have size 0, so nothing is walked and the status is 0.
// DetailAnObject has size 2, and both members count as malformed. HostErrorCodeIgnored shows a
// host error code does not stop the walk. NotJsonLoggedPrintably shows the escape byte and the
// newline logged as '?'. RootIsAnArray fails the isObject test before any member is asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, NetpreinitReplies,
    ::testing::Values(
        Case{"EmptyDetail", TextReply(R"({"detail":[]})"), 0, {}},
        Case{"SetNetOnce", TextReply(R"({"detail":[{"type":"set_net","success":true}]})"), 0,
             {kSetNet}},
        Case{"SetNetTwice",
             TextReply(R"({"detail":[{"type":"set_net","success":true},)"
                       R"({"type":"other","success":true},{"type":"set_net","success":true}]})"),
             0, {kSetNet, kSetNet}},
        Case{"SetNetFailed", TextReply(R"({"detail":[{"type":"set_net","success":false}]})"), 0,
             {}},
        Case{"HostErrorCodeIgnored",
             TextReply(R"({"detail":[{"type":"set_net","success":true}]})", VMCOMM_ERR_FAILED), 0,
             {kSetNet}},
        Case{"NoNulAtAll", Raw(R"({"detail":[{"type":"set_net","success":true}]})"), 0, {kSetNet}},
        Case{"MissingSuccess", TextReply(kMissingSuccess), 255,
             {Invalid(kMissingSuccess), kSetNet}},
        Case{"MembersReadByConversion", TextReply(kConvertedMembers), 0, {kSetNet}},
        Case{"ElementsThatAreNotObjects", TextReply(kNotObjects), 255,
             {Invalid(kNotObjects), Invalid(kNotObjects), Invalid(kNotObjects), kSetNet}},
        Case{"DetailAnObject", TextReply(kDetailObject), 255,
             {Invalid(kDetailObject), Invalid(kDetailObject)}},
        Case{"DetailAString", TextReply(R"({"detail":"set_net"})"), 0, {}},
        Case{"DetailNull", TextReply(R"({"detail":null})"), 0, {}},
        Case{"RootIsAnArray", TextReply(R"([{"detail":[]}])"), 255,
             {R"(Invalid output, it does not have a member names detail ([{"detail":[]}]))"}},
        Case{"NoDetail", TextReply(R"({"details":[]})"), 255,
             {R"(Invalid output, it does not have a member names detail ({"details":[]}))"}},
        Case{"LengthZero", Raw(""), 255, {"No responese from host."}},
        Case{"NotJsonLoggedPrintably", TextReply("{\"detail\":\x1b[1]\n}"), 255,
             {"Failed to translate string to json object. ({\"detail\":?[1]?})"}},
        Case{"CutAtTheStatedLength", Raw(R"({"detail":[]})", 5), 255,
             {R"(Failed to translate string to json object. ({"det))"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Removing VMCOMM_KEY_FILE leaves no channel. The run takes the send-failure branch, logs the
// status it gets, and exits 255.
TEST_F(NetpreinitTest, NoChannelIsASendFailure) {
  ASSERT_EQ(unlink(VMCOMM_KEY_FILE), 0);
  testbed::LogCursor log;
  EXPECT_EQ(RunNetpreinit(), 255);
  EXPECT_EQ(log.TextsOf("netpreinit", 1),
            Lines{"Fail to send command CMD_HOST_GUEST_PRE_BOOT_READY to host, commError=3"});
}

}  // namespace
