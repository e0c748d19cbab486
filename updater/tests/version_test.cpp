// The version gate and the order of version texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_version.h"

namespace {

// The gate writes its refusal advice here; ReadFile is expected to give "<missing>" when the gate
// wrote nothing.
const char kMessage[] = "/tmp/update.message";
const char kLog[] = "/var/log/zarnupdate.log";

// code is major * 100 + minor % 100, so System(5, 20, ...) gives 520 and System(4, 99, ...) gives
// 499, the numbers the gate logs as orgZEMVersion.
UPDT_SYS_INFO System(int major, int minor, int build, const char *product = "6.2") {
  UPDT_SYS_INFO s = {};
  s.major = major;
  s.minor = minor;
  s.code = major * 100 + minor % 100;
  s.build = build;
  s.buildphase = 1;
  snprintf(s.productversion, sizeof(s.productversion), "%s", product);
  return s;
}

// Every patch is minor 2, so Patch(6, 9000) has code 602 and product text "6.2".
UPDT_PATCH_INFO Patch(int major, int build) {
  UPDT_PATCH_INFO p = {};
  p.major = major;
  p.minor = 2;
  p.code = major * 100 + 2;
  p.build = build;
  snprintf(p.productversion, sizeof(p.productversion), "6.2");
  return p;
}

class CheckVersion : public ::testing::Test {
 protected:
  // Both files are removed so a case sees only what its own call wrote, and /var/log is created so
  // the gate can write its log there.
  void SetUp() override {
    unlink(kMessage);
    std::filesystem::create_directories("/var/log");
    unlink(kLog);
  }
};

// A patch whose major differs from the system's is refused with 13 even when both flags are set.
// Systems below 6 get 20 and advice naming the next step, and a network install lets the 520/7320
// case through. An equal build is refused with 10 unless allowEqual or networkInstall is set, and
// a lower build is refused with both set.
TEST_F(CheckVersion, RefusalsCarryTheirCodeAndTellTheUserWhereToGo) {
  struct Case {
    UPDT_SYS_INFO system;
    UPDT_PATCH_INFO patch;
    int networkInstall, allowEqual;
    int rc, error;
    const char *extramsg;  // nullptr: no message file
    const char *line;      // the gate's last log line
  } cases[] = {
      {System(6, 2, 7321), Patch(1, 9000), 1, 1, -1, 13, nullptr,
       "orgMajorVersion=6, patch version: 1"},
      {System(1, 0, 9000), Patch(6, 9000), 0, 0, -1, 13, nullptr,
       "orgMajorVersion=1, patch version: 6"},
      {System(5, 20, 7320), Patch(6, 9000), 0, 0, -1, 20, "Please upgrade to ZEM 6.0-7321 first.",
       "orgZEMVersion=520"},
      {System(2, 0, 1000), Patch(6, 9000), 0, 0, -1, 20, "Please upgrade to ZEM 2.1 first.",
       "orgZEMVersion=200"},
      {System(4, 2, 4000), Patch(6, 9000), 0, 0, -1, 20, "Please upgrade to ZEM 4.3 first.",
       "orgZEMVersion=402"},
      {System(4, 99, 4000), Patch(6, 9000), 0, 0, -1, 20, "Please upgrade to ZEM 5.0 first.",
       "orgZEMVersion=499"},
      {System(5, 10, 5564), Patch(6, 9000), 0, 0, -1, 20, "Please upgrade to ZEM 5.2-5565 first.",
       "orgZEMVersion=510"},
      {System(5, 10, 5565), Patch(6, 9000), 0, 0, -1, 20, "Please upgrade to ZEM 6.0-7321 first.",
       "orgZEMVersion=510"},
      {System(5, 20, 7320), Patch(6, 9000), 1, 0, 0, 0, nullptr,
       "orgBuildNumber = 7320, newBuildNumber=9000"},
      {System(6, 2, 8000), Patch(6, 8000), 0, 0, -1, 10, nullptr,
       "orgBuildNumber = 8000, newBuildNumber=8000"},
      {System(6, 2, 8000), Patch(6, 8000), 0, 1, 0, 0, nullptr,
       "orgBuildNumber = 8000, newBuildNumber=8000"},
      {System(6, 2, 8000), Patch(6, 8000), 1, 0, 0, 0, nullptr,
       "orgBuildNumber = 8000, newBuildNumber=8000"},
      {System(6, 2, 8000), Patch(6, 7999), 1, 1, -1, 10, nullptr,
       "orgBuildNumber = 8000, newBuildNumber=7999"},
  };
  for (const Case &c : cases) {
    // All cases run in one test, so the fixture's cleanup is repeated by hand for each one.
    SetUp();
    testbed::LogCursor log;
    int error = 0;
    // The expected log line is streamed into each failure message to name the failing case.
    EXPECT_EQ(UPDTCheckVersion(&c.system, &c.patch, c.networkInstall, c.allowEqual, &error), c.rc)
        << c.line;
    EXPECT_EQ(error, c.error) << c.line;
    // A refusal that needs advice leaves one line, extramsg="...", in the message file.
    EXPECT_EQ(testbed::ReadFile(kMessage),
              c.extramsg ? "extramsg=\"" + std::string(c.extramsg) + "\"\n" : "<missing>")
        << c.line;
    // Exactly one text from the gate is expected for each call.
    auto lines = log.TextsOf("updater_version", 1);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
  }
}

// An accepted package appends one entry to the update log. With an empty product text, the entry
// spells the old version out from its numbers.
TEST_F(CheckVersion, AnAcceptedPackageIsNotedInTheUpdateLog) {
  struct Case {
    UPDT_SYS_INFO system;
    const char *entry;
  } cases[] = {
      {System(6, 2, 8000, "6.2"), "Upgrade from version 6.2.8000 to version 6.2.9000"},
      {System(6, 1, 8000, ""), "Upgrade from version 6.1.1.8000 to version 6.2.9000"},
  };
  for (const Case &c : cases) {
    SetUp();
    UPDT_PATCH_INFO patch = Patch(6, 9000);
    int error = 0;
    ASSERT_EQ(UPDTCheckVersion(&c.system, &patch, 0, 0, &error), 0);
    std::string log = testbed::ReadFile(kLog);
    // The first 20 characters of the entry are not checked, and this guards the substr below.
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(20), std::string(c.entry) + "\n");
  }
  // error starts at 5 to show that a null system returns -1 and leaves error untouched.
  int error = 5;
  UPDT_PATCH_INFO patch = Patch(6, 9000);
  EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &error), -1);
  EXPECT_EQ(error, 5);
}

// Release phases order as rc > beta > alpha, case ignored. Numbers compare as numbers (6.10 >
// 6.9), and an extra part ranks higher (6.1.0 > 6.1). A trailing dot or a phase after a number
// makes no difference, empty sorts below "1", and a null on either side gives 0.
TEST(VersionStringCompare, PartsAreNumbersOrReleasePhases) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"6.0.rc", "6.0.beta", 1}, {"6.0.alpha", "6.0.beta", -1}, {"7", "6.9.9", 1},
      {"6.1", "6.1.0", -1},      {"6.1.0", "6.1", 1},           {"RC", "rc", 0},
      {"5.2", "5.2.", 0},        {"5.2.", "5.2", 0},            {"5rc", "5", 0},
      {"6.10", "6.9", 1},        {"", "1", -1},                 {"1", "", 1},
      {"", "", 0},               {nullptr, "1", 0},             {"1", nullptr, 0},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.99", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.1",
       0},  // both cut to 31 characters
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UPDTVersionStringCompare(c.a, c.b), c.order)
        << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
  }
}

}  // namespace
