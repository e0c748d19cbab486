// The system query commands, run in process through the dispatcher exactly
// as a command process runs them, inside the sandbox.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <json/json.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform_testkit.h"
#include "request_frame.h"
#include "tessard.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"

namespace {

using cmdtest::Request;

std::string Answer(const CommandFrame& f) {
  EXPECT_GT(f.frame.dataOutLen, 0u);
  EXPECT_LE(f.frame.dataOutLen, static_cast<uint32_t>(VMCOMM_MAX_DATA_SIZE));
  const char* text = reinterpret_cast<const char*>(f.frame.dataBuf);
  EXPECT_EQ(strnlen(text, VMCOMM_MAX_DATA_SIZE) + 1, f.frame.dataOutLen) << "length counts the NUL";
  return std::string(text, strnlen(text, VMCOMM_MAX_DATA_SIZE));
}

// Runs one command and returns the answer text; expects success.
std::string Answered(uint32_t command, const std::string& data = "x") {
  CommandFrame f = Request(command, data);
  TessardDispatch(&f);
  EXPECT_EQ(f.frame.isSuccess, 1u) << "command " << command << " errCode " << f.frame.errCode;
  return Answer(f);
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors))
      << errors << " in " << text;
  return v;
}

void Shell(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

class QueryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case starts on a network of its own: loopback, nothing else.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    Shell("ip link set lo up");
    platformtest::ResetPlatformDir();
    platformtest::WriteFixture("zarnw3.json",
                               R"({"http_port": 5000, "https_port": 5001, "force_ssl": true})");
    platformtest::WriteFixture("zarnsdk.json", R"({"boot_step": 4})");
    system("mkdir -p /etc.defaults");
    testbed::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"1\"\nminorversion=\"2\"\nbuildnumber=\"345\"\n");
  }
};

TEST_F(QueryCommands, UnknownCodesAndBadVersionsComeBackAsSent) {
  testbed::LogCursor log;
  const auto unknown = {3u, 4u, 7u, uint32_t{CMD_GUEST_MAX}, 4294967295u};
  for (uint32_t code : unknown) {
    CommandFrame f = Request(code, "request-data");
    TessardDispatch(&f);
    EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_UNKNOWN_COMMAND) << code;
    EXPECT_EQ(f.frame.isSuccess, 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(f.frame.dataBuf), "request-data");
    EXPECT_EQ(f.frame.dataOutLen, 0u);
  }
  // Each unknown code is logged; wait until those lines have landed, or one
  // still in flight would be counted against the bad versions below.
  ASSERT_EQ(log.Since(unknown.size()).size(), unknown.size());
  log.Reset();
  for (uint32_t version : {0u, 2u}) {
    for (uint32_t code : {0u, 2u, 5u, 10u, 11u, 16u}) {
      CommandFrame f = Request(code, "request-data", version);
      TessardDispatch(&f);
      EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_BAD_VERSION) << code << " v" << version;
      EXPECT_EQ(f.frame.isSuccess, 0u);
      EXPECT_STREQ(reinterpret_cast<char*>(f.frame.dataBuf), "request-data");
    }
  }
  EXPECT_TRUE(log.Since().empty()) << "a bad version is not logged";
}

TEST_F(QueryCommands, HostLengthsAreNeverTrusted) {
  // A length past the frame, or one that would turn negative, reaches the
  // handler as the data area's size: the test command still answers.
  for (uint32_t len : {VMCOMM_MAX_DATA_SIZE + 1u, 0x80000000u, 0xFFFFFFFFu}) {
    CommandFrame f = Request(CMD_GUEST_TEST);
    memset(f.frame.dataBuf, 'x', sizeof f.frame.dataBuf);
    f.frame.dataInLen = len;
    TessardDispatch(&f);
    EXPECT_EQ(f.frame.isSuccess, 1u) << len;
    EXPECT_EQ(f.frame.dataInLen, len) << "the request's own length travels back";
  }
}

TEST_F(QueryCommands, TestAnswersWithTheHostName) {
  EXPECT_EQ(Answered(CMD_GUEST_TEST, "?"), "Test completed from [zem-sandbox]\n");
  CommandFrame empty = Request(CMD_GUEST_TEST, "");
  empty.frame.errCode = 0;
  TessardDispatch(&empty);
  EXPECT_EQ(empty.frame.errCode, VMCOMM_ERR_INVALID_PARAM);
}

TEST_F(QueryCommands, UptimeKeepsTheRequestsErrorCodeOnSuccess) {
  CommandFrame f = Request(CMD_GUEST_GET_UPTIME);
  f.frame.errCode = 9;
  TessardDispatch(&f);
  EXPECT_EQ(f.frame.errCode, 9);
  Json::Value v = Parse(Answer(f));
  EXPECT_TRUE(v["data"]["uptime"].isInt64());
  EXPECT_TRUE(v["success"].asBool());
  std::string text = Answer(f);
  EXPECT_EQ(text.rfind("{\"data\":{\"uptime\":", 0), 0u) << text;
}

// The list form's elements as "name/ip" or "name/ipv6" strings.
std::vector<std::string> Elements(const std::string& text) {
  Json::Value v = Parse(text);
  std::vector<std::string> out;
  for (const Json::Value& e : v["data"]) {
    out.push_back(e["name"].asString() + "/" +
                  (e.isMember("ip") ? e["ip"].asString() : e["ipv6"].asString()));
  }
  return out;
}

TEST_F(QueryCommands, AddressListInTheSandboxNetwork) {
  // Loopback only: its IPv4 and IPv6 address, in enumeration order.
  EXPECT_EQ(Elements(Answered(CMD_GUEST_GET_IP)), (std::vector<std::string>{"lo/127.0.0.1", "lo/::1"}));
  EXPECT_EQ(Elements(Answered(CMD_GUEST_GET_IP, "Default")).size(), 2u) << "only \"default\" selects";
  EXPECT_EQ(Elements(Answered(CMD_GUEST_GET_IP, "defaul")).size(), 2u);

  // A network without any address: the empty array, 27 bytes with the NUL.
  int rc = testbed::RunInChild([] {
    if (unshare(CLONE_NEWNET) != 0) return 1;
    CommandFrame f = Request(CMD_GUEST_GET_IP);
    TessardDispatch(&f);
    std::string text(reinterpret_cast<char*>(f.frame.dataBuf));
    return text == "{\"data\":[],\"success\":true}" && f.frame.dataOutLen == 27 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(QueryCommands, ManyAddressesStayValidJsonWithinTheFrame) {
  for (int i = 1; i <= 70; ++i) {
    Shell("ip -6 addr add fd00:1111:2222:3333:4444:5555:6666:" + std::to_string(1000 + i) +
          "/128 dev lo nodad");
  }
  std::string text = Answered(CMD_GUEST_GET_IP);
  EXPECT_LT(text.size(), static_cast<size_t>(VMCOMM_MAX_DATA_SIZE));
  std::vector<std::string> elements = Elements(text);  // parses: valid JSON
  EXPECT_GT(elements.size(), 40u);
  EXPECT_LE(elements.size(), 64u);
  for (int i = 1; i <= 70; ++i) Shell("ip addr add 10.9." + std::to_string(i) + ".1/32 dev lo");
  EXPECT_EQ(Elements(Answered(CMD_GUEST_GET_IP)).size(), 64u) << "never more than 64 elements";
}

TEST_F(QueryCommands, DefaultRouteForm) {
  // No default route: success, nothing to name.
  EXPECT_EQ(Answered(CMD_GUEST_GET_IP, "default"),
            "{\"data\":{\"name\":\"\",\"ip\":\"\",\"ipv6\":\"\"},\"success\":true}");
  // The route runs over an interface with two IPv4 addresses (the later
  // one is reported) and, once its IPv6 address is gone, none of IPv6.
  Shell("ip addr add 192.0.2.7/32 dev lo && ip route add default dev lo && "
        "ip -6 addr del ::1/128 dev lo");
  EXPECT_EQ(Answered(CMD_GUEST_GET_IP, "defaultX"),
            "{\"data\":{\"name\":\"lo\",\"ip\":\"192.0.2.7\",\"ipv6\":\"\"},\"success\":true}");
}

TEST_F(QueryCommands, CombinedReportFollowsTheBootStep) {
  platformtest::WriteFixture("zarnsdk.json", R"({"boot_step": 3})");
  Json::Value early = Parse(Answered(CMD_GUEST_GET_INFO));
  EXPECT_EQ(early["data"]["ip"]["data"][0]["name"].asString(), "eth0");
  EXPECT_EQ(early["data"]["ip"]["data"][0]["ip"].asString(), "");
  EXPECT_EQ(early["data"]["ip"]["data"].size(), 1u);
  platformtest::WriteFixture("zarnsdk.json", R"({"boot_step": 4})");
  Json::Value up = Parse(Answered(CMD_GUEST_GET_INFO));
  EXPECT_EQ(up["data"]["ip"]["data"][0]["ip"].asString(), "127.0.0.1");
  EXPECT_TRUE(up["data"]["uptime"]["success"].asBool());
  EXPECT_EQ(up["data"]["zem_setting"]["data"]["https_port"].asInt(), 5001);
  platformtest::WriteFixture("zarnw3.json", R"({"fail": true})");
  CommandFrame f = Request(CMD_GUEST_GET_INFO);
  TessardDispatch(&f);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
}

// The addresses in a combined report, or -1 when the report is not one
// whole JSON value (json-c, strict): a report cut at the frame's end is not.
int ReportedAddresses(const std::string& report) {
  json_tokener* tokener = json_tokener_new();
  json_tokener_set_flags(tokener, JSON_TOKENER_STRICT);
  json_object* root =
      json_tokener_parse_ex(tokener, report.c_str(), static_cast<int>(report.size()));
  bool whole = root != nullptr && json_tokener_get_parse_end(tokener) == report.size();
  json_object *data = nullptr, *ip = nullptr, *list = nullptr;
  int count = whole && json_object_object_get_ex(root, "data", &data) &&
                      json_object_object_get_ex(data, "ip", &ip) &&
                      json_object_object_get_ex(ip, "data", &list)
                  ? static_cast<int>(json_object_array_length(list))
                  : -1;
  json_object_put(root);
  json_tokener_free(tokener);
  return count;
}

// The size of an address list's element number index (from 0; not the
// first), the comma before it included.
size_t ElementSize(const std::string& list, size_t index) {
  std::vector<size_t> starts;
  for (size_t at = list.find("{\"name\":"); at != std::string::npos;
       at = list.find("{\"name\":", at + 1)) {
    starts.push_back(at);
  }
  EXPECT_LT(index, starts.size()) << list;
  if (index >= starts.size()) return 0;
  size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : list.rfind(']');
  return end - starts[index] + 1;
}

// An IPv4 address of len characters (9 to 15), told apart by i (0 to 99).
std::string Ipv4(int i, int len) {
  std::string out;
  int digits = len - 6;  // for the first three parts, one to three each
  for (int part = 0; part < 3; ++part) {
    int n = std::min(3, digits - (2 - part));
    out += std::string("100", static_cast<size_t>(n)) + ".";
    digits -= n;
  }
  return out + std::to_string(100 + i);
}

// Quotes double in the answer, so under this name 70 addresses of each family
// reach the frame's end before the list's cap of 64 elements.
const std::string kQuotedName(15, '"');

// A fresh network whose loopback, named kQuotedName, carries 70 IPv4
// addresses of 15 characters, the first ones shorter by `shorter` in all,
// and 70 IPv6 addresses.
void AddressesBeyondTheFrame(int shorter) {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  std::string batch;
  for (int i = 0; i < 70; ++i) {
    int cut = std::min(shorter, 6);
    shorter -= cut;
    batch += "addr add " + Ipv4(i, 15 - cut) + "/32 dev '" + kQuotedName + "'\n";
    batch += "addr add fd00:1111:2222:3333:4444:5555:6666:" + std::to_string(1000 + i) +
             "/128 dev '" + kQuotedName + "' nodad\n";
  }
  ASSERT_EQ(shorter, 0);
  testbed::WriteFile("/tmp/addresses", batch);
  Shell("ip link set dev lo name '" + kQuotedName + "' && ip link set dev '" + kQuotedName +
        "' up && ip -batch /tmp/addresses");
}

// The address list keeps every whole element that fits: the report may end
// on the frame's last byte, never past it, and stays whole JSON.
TEST_F(QueryCommands, CombinedReportFillsTheFrameAndNoMore) {
  // The widest web settings, which the report's room is kept for.
  platformtest::WriteFixture(
      "zarnw3.json",
      R"({"http_port": -2147483648, "https_port": -2147483648, "force_ssl": false})");
  ASSERT_NO_FATAL_FAILURE(AddressesBeyondTheFrame(0));
  std::string report = Answered(CMD_GUEST_GET_INFO);
  const int kept = ReportedAddresses(report);
  ASSERT_GT(kept, 1) << report;
  ASSERT_LT(kept, 64) << "the frame, not the element cap, ends the list";
  const size_t next = ElementSize(Answered(CMD_GUEST_GET_IP), static_cast<size_t>(kept));
  const size_t spare = VMCOMM_MAX_DATA_SIZE - (report.size() + 1);
  ASSERT_LT(spare, next) << "the first address left out would have fit";

  // The addresses before it shortened so that it fits to the byte, then so
  // that it lacks one byte.
  for (size_t lacking : {0, 1}) {
    SCOPED_TRACE(lacking);
    ASSERT_NO_FATAL_FAILURE(AddressesBeyondTheFrame(static_cast<int>(next - spare - lacking)));
    std::string text = Answered(CMD_GUEST_GET_INFO);
    EXPECT_EQ(ReportedAddresses(text), lacking == 0 ? kept + 1 : kept);
    EXPECT_EQ(text.size() + 1, VMCOMM_MAX_DATA_SIZE - (lacking == 0 ? 0 : next - lacking));
  }
}

TEST_F(QueryCommands, WebSettings) {
  EXPECT_EQ(Answered(CMD_GUEST_GET_ZEM_SETTING),
            "{\"data\":{\"http_port\":5000,\"https_enable\":true,\"https_port\":5001,"
            "\"enable_https_redirect\":true},\"success\":true}");
  platformtest::WriteFixture("zarnw3.json",
                             R"({"http_port": 80, "https_port": 443, "force_ssl": false})");
  EXPECT_EQ(Answered(CMD_GUEST_GET_ZEM_SETTING),
            "{\"data\":{\"http_port\":80,\"https_enable\":true,\"https_port\":443,"
            "\"enable_https_redirect\":false},\"success\":true}");
  platformtest::WriteFixture("zarnw3.json", R"({"fail": true})");
  CommandFrame f = Request(CMD_GUEST_GET_ZEM_SETTING);
  TessardDispatch(&f);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
  EXPECT_EQ(f.frame.isSuccess, 0u);
  auto records = platformtest::ReadRecord("zarnw3.record");
  int handles = 0, releases = 0;
  for (const Json::Value& r : records) {
    if (r["function"] == "ZARNW3_ZEM_Initialize" && r["handle"].asBool()) ++handles;
    if (r["function"] == "ZARNW3_ZEM_Release") ++releases;
  }
  EXPECT_EQ(handles, releases) << "every handle obtained is released";
}

TEST_F(QueryCommands, FirmwareVersionText) {
  struct Case {
    const char* file;
    const char* text;  // nullptr: the command fails
  } cases[] = {
      {"majorversion=\"1\"\nminorversion=\"2\"\nbuildnumber=\"345\"\n", "ZEM 1.2-345"},
      {"majorversion=\"1\"\nminorversion=\"2\"\nbuildnumber=\"345\"\nsmallfixnumber=\"0\"\n",
       "ZEM 1.2-345"},
      {"majorversion=\"1\"\nminorversion=\"2\"\nbuildnumber=\"345\"\nsmallfixnumber=\"6\"\n",
       "ZEM 1.2-345 Update 6"},
      {"majorversion=\"1\"\nminorversion=\"2\"\n", "ZEM 1.2-"},
      {"majorversion=\"12345678901234567\"\n", nullptr},
  };
  for (const Case& c : cases) {
    testbed::WriteFile("/etc.defaults/VERSION", c.file);
    CommandFrame f = Request(CMD_GUEST_GET_FIRMWARE_VERSION);
    testbed::LogCursor log;
    TessardDispatch(&f);
    if (c.text != nullptr) {
      EXPECT_EQ(Answer(f), c.text);
      continue;
    }
    EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
    auto lines = log.TextsOf("guest_get_firware_version", 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Get majorversion Fail[0x0100 ", 0), 0u) << lines[0];
  }
}

}  // namespace
