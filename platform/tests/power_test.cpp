// The feasibility check answers from its fixture and records each question;
// the power-off stand-in only records, with the time of the call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform_testkit.h"
#include "zarnfeasibilitycheck.h"
#include "zarnplatform_files.h"
#include "zarnpoweroff.h"

namespace {

class PowerTest : public ::testing::Test {
 protected:
  // Each test starts from a reset platform folder, so records and fixtures of earlier tests are
  // not counted.
  void SetUp() override { platformtest::ResetPlatformDir(); }
};

using platformtest::ParseJson;

TEST_F(PowerTest, FeasibilityAnswersWhatTheFixtureSays) {
  // A fixture whose result is the string "0" answers -1 like a missing fixture, so only an integer
  // result is passed through.
  const std::pair<const char *, int> cases[] = {
      {R"({"result":0})", 0}, {R"({"result":1})", 1}, {R"({"result":"0"})", -1}, {nullptr, -1}};
  for (const auto &[fixture, result] : cases) {
    SCOPED_TRACE(fixture ? fixture : "(no fixture)");
    // Removed before every case, so the last, fixture-less case does not see the previous fixture.
    platformtest::RemoveFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE);
    if (fixture) platformtest::WriteFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE, fixture);
    EXPECT_EQ(ZARNFeasibilityCheck(7, 1, 0, "vmcmd", nullptr), result);
  }
}

TEST_F(PowerTest, FeasibilityRecordsNumbersTextsAndAnswer) {
  platformtest::WriteFixture(ZARNPLATFORM_FEASIBILITY_FIXTURE, R"({"result":0})");
  ZARNFeasibilityCheck(7, 1, 0, "vmcmd", nullptr);
  // Only the closing NULL: the record still holds a "texts" member, as an empty array.
  ZARNFeasibilityCheck(7, 1, 0, nullptr);

  auto record = platformtest::ReadRecord(ZARNPLATFORM_FEASIBILITY_RECORD);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["function"], "ZARNFeasibilityCheck");
  EXPECT_EQ(record[0]["args"], ParseJson("[7,1,0]"));
  EXPECT_EQ(record[0]["texts"], ParseJson(R"(["vmcmd"])"));
  EXPECT_EQ(record[0]["result"], 0);
  EXPECT_EQ(record[1]["texts"], ParseJson("[]"));
}

TEST_F(PowerTest, FeasibilityTextsAreBoundedInNumberAndLength) {
  const std::string longText(ZARN_FEASIBILITY_MAX_TEXT_LEN + 40, 'x');
  const char *t = "t";
  // One text more than are read, and the closing NULL after it.
  ZARNFeasibilityCheck(7, 1, 0, longText.c_str(), t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t,
                       nullptr);
  auto record = platformtest::ReadRecord(ZARNPLATFORM_FEASIBILITY_RECORD);
  ASSERT_EQ(record.size(), 1u);
  ASSERT_EQ(record[0]["texts"].size(), static_cast<unsigned>(ZARN_FEASIBILITY_MAX_TEXTS));
  // An overlong text is cut to the maximum length rather than failing the call.
  EXPECT_EQ(record[0]["texts"][0].asString(), longText.substr(0, ZARN_FEASIBILITY_MAX_TEXT_LEN));
}

TEST_F(PowerTest, PowerOffRecordsEachCallWithItsTime) {
  EXPECT_EQ(ZARNPowerOffSystemInit(ZARN_POWEROFF_SHUTDOWN, 0), 0);
  EXPECT_EQ(ZARNPowerOffSystemInit(ZARN_POWEROFF_REBOOT, 0), 0);

  auto record = platformtest::ReadRecord(ZARNPLATFORM_POWEROFF_RECORD);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["function"], "ZARNPowerOffSystemInit");
  // The args show ZARN_POWEROFF_SHUTDOWN as 0 and ZARN_POWEROFF_REBOOT as 1, recorded as plain
  // numbers.
  EXPECT_EQ(record[0]["args"], ParseJson("[0,0]"));
  EXPECT_EQ(record[1]["args"], ParseJson("[1,0]"));
  // Matches the format Now writes: date, time, six digits of microseconds and a closing Z.
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (const Json::Value &entry : record) {
    EXPECT_TRUE(std::regex_match(entry["time"].asString(), utc)) << entry["time"];
  }
}

// Eight processes each append 50 lines; all 400 must come back, and each must read as a JSON
// object, which mixed lines would not.
TEST_F(PowerTest, RecordLinesOfConcurrentProcessesNeverMix) {
  constexpr int kProcesses = 8, kCalls = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kCalls; ++i) ZARNPowerOffSystemInit(p, i);
      // _exit skips the exit handlers and stdio flushing that the forked child shares with the
      // test process.
      _exit(0);
    }
    children.push_back(pid);
  }
  // Every child is waited for before the record is read, so no line is still being written.
  for (pid_t pid : children) ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

  auto record = platformtest::ReadRecord(ZARNPLATFORM_POWEROFF_RECORD);
  ASSERT_EQ(record.size(), static_cast<size_t>(kProcesses * kCalls));
  for (const Json::Value &entry : record) ASSERT_TRUE(entry.isObject()) << entry;
}

TEST_F(PowerTest, PowerOffWithoutItsFolderFailsAndCreatesNothing) {
  std::filesystem::remove_all(ZARNPLATFORM_DIR);
  // open creates the record but not its folder, so the call fails and nothing appears.
  EXPECT_EQ(ZARNPowerOffSystemInit(ZARN_POWEROFF_SHUTDOWN, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(ZARNPLATFORM_DIR));
}

}  // namespace
