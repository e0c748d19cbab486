// The JSON text round trip, and the web API runner's canned answers and its
// record of every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform_testkit.h"
#include "zarnjson.h"
#include "zarnplatform_files.h"
#include "zarnwebapi.h"

namespace {

using platformtest::ParseJson;

// Only strict JSON with nothing but whitespace around it parses; comments, single quotes, trailing
// commas, a second value and a trailing NUL are all refused.
TEST(JsonText, OnlyPlainJsonIsAccepted) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"api":"a","version":1})", true},
      {R"([1,"two",null])", true},
      {"3", true},
      {" {\"a\":1} \n", true},
      {"", false},
      {"{", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {"// note\n{}", false},
      {"{'a':1}", false},
      {"[1,]", false},
      {std::string("{\"a\":1}\0", 8), false},  // a NUL is trailing text
      {std::string(100000, '['), false},  // deeper than the parser goes: no crash
  };
  for (const auto &[text, valid] : cases) {
    // Only the first 40 characters go into the trace, since the deep case is 100000 bytes long.
    SCOPED_TRACE(text.substr(0, 40));
    // Starting as "old" makes the isNull check prove that a refusal resets the target instead of
    // leaving it untouched.
    Json::Value value("old");
    EXPECT_EQ(ZARNJsonFromString(value, text), valid);
    if (!valid) {
      EXPECT_TRUE(value.isNull());
    }
  }
}

TEST(JsonText, ToStringIsCompactAsciiAndRoundTrips) {
  Json::Value value;
  value["b"] = "line\n\"quoted\" \xc3\xa9";
  value["a"].append(1);
  value["a"].append(true);
  const std::string text = ZARNJsonToString(value);
  // Expected compact, with keys sorted: "a" comes first although "b" was set first.
  EXPECT_EQ(text, R"({"a":[1,true],"b":"line\n\"quoted\" \u00e9"})");
  Json::Value back;
  ASSERT_TRUE(ZARNJsonFromString(back, text));
  EXPECT_EQ(back, value);
}

class RunnerTest : public ::testing::Test {
 protected:
  // Unsetting SERVER_ADDR makes the first call in each test record server_addr as null.
  void SetUp() override {
    platformtest::ResetPlatformDir();
    unsetenv("SERVER_ADDR");
  }
  // Unset again so tests run later in the same process do not inherit a value.
  void TearDown() override { unsetenv("SERVER_ADDR"); }

  static int Call(const std::string &api, const std::string &method, Json::Value &response) {
    // Every call sends version 1, the request {"x":1} and the user admin, and returns Exec's
    // result unchanged.
    return ZARN::APIRunner::Exec(response, api, 1, method, ParseJson(R"({"x":1})"), "admin");
  }
};

TEST_F(RunnerTest, CannedAnswerPerApiAndMethod) {
  platformtest::WriteFixture(ZARNPLATFORM_WEBAPI_FIXTURE, R"({
    "ZARN.Core.Network.Ethernet": {"set": {"success": true, "data": {"n": 2}},
                                   "get": {"success": false}}})");
  const struct {
    const char *api, *method;
    int result;
    const char *answer;
  } cases[] = {
      {"ZARN.Core.Network.Ethernet", "set", 0, R"({"success":true,"data":{"n":2}})"},
      {"ZARN.Core.Network.Ethernet", "get", 0, R"({"success":false})"},
      {"ZARN.Core.Network.Ethernet", "delete", -1, R"({"success":false})"},
      {"ZARN.No.Such", "set", -1, R"({"success":false})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + c.method);
    // Starting as "stale" checks that even a refused call overwrites the response with
    // {"success":false}.
    Json::Value response("stale");
    EXPECT_EQ(Call(c.api, c.method, response), c.result);
    // A canned answer with success false still returns 0; only an unknown method or an unknown API
    // returns -1.
    EXPECT_EQ(response, ParseJson(c.answer));
  }
}

TEST_F(RunnerTest, WithoutAFixtureNothingAnswers) {
  Json::Value response;
  EXPECT_EQ(Call("ZARN.Core.Network.Ethernet", "set", response), -1);
  EXPECT_EQ(response, ParseJson(R"({"success":false})"));
  // A fixture that is not JSON is expected to answer as if there were no fixture.
  platformtest::WriteFixture(ZARNPLATFORM_WEBAPI_FIXTURE, "not json");
  EXPECT_EQ(Call("ZARN.Core.Network.Ethernet", "set", response), -1);
}

TEST_F(RunnerTest, EveryCallIsRecordedWithUserAndServerAddr) {
  // The record keeps the request exactly as passed, extra fields included, beside the separate
  // api, version and method.
  const Json::Value request = ParseJson(R"({"api":"A","version":2,"method":"m","extra":[1]})");
  Json::Value response;
  ZARN::APIRunner::Exec(response, "A", 2, "m", request, "admin");
  // The variable is recorded verbatim even when it is not an address.
  setenv("SERVER_ADDR", "Let ZARN.Core.Network.Ethernet does not redirect.", 1);
  ZARN::APIRunner::Exec(response, "B", 1, "set", Json::Value(), "guest");
  // Set but empty records as "", unlike unset, which records null.
  setenv("SERVER_ADDR", "", 1);
  ZARN::APIRunner::Exec(response, "C", 1, "get", Json::Value(), "admin");

  auto record = platformtest::ReadRecord(ZARNPLATFORM_WEBAPI_RECORD);
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], ParseJson(R"({"function":"ZARN::APIRunner::Exec","api":"A","version":2,
      "method":"m","request":{"api":"A","version":2,"method":"m","extra":[1]},"user":"admin",
      "server_addr":null})"));
  EXPECT_EQ(record[1]["user"], "guest");
  EXPECT_EQ(record[1]["server_addr"], "Let ZARN.Core.Network.Ethernet does not redirect.");
  EXPECT_EQ(record[2]["server_addr"], "");
}

}  // namespace
