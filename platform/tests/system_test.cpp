// The web-server settings and the boot step answer from their fixtures, and
// a fixture that is not a plain, small JSON file is no answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform_testkit.h"
#include "zarnplatform_files.h"
#include "zarnsdk.h"
#include "zarnw3.h"

namespace {

// Full path of the web-server fixture, used where a test places a symbolic link or a FIFO there
// directly instead of going through WriteFixture.
const std::string kPath = std::string(ZARNPLATFORM_DIR) + ZARNPLATFORM_W3_FIXTURE;

class SystemTest : public ::testing::Test {
 protected:
  // Each test starts from an empty fixture folder, so fixtures and records left by an earlier test
  // cannot change its answers.
  void SetUp() override { platformtest::ResetPlatformDir(); }
};

struct SettingsCase {
  // The three expected values are checked only when obtained is true; refused cases keep them at
  // 0.
  const char *fixture;  // nullptr: no fixture file
  bool obtained;
  int http, https, forceSsl;
};

TEST_F(SystemTest, SettingsComeFromTheFixtureOrNotAtAll) {
  // Beyond the two accepted fixtures, the cases expect no handle for a true "fail" member, a
  // missing https_port, a port given as a string, force_ssl given as a number, trailing text after
  // the object, and a top-level array.
  const SettingsCase cases[] = {
      {R"({"http_port":5000,"https_port":5001,"force_ssl":true})", true, 5000, 5001, 1},
      {R"({"http_port":80,"https_port":443,"force_ssl":false,"fail":false})", true, 80, 443, 0},
      {R"({"http_port":5000,"https_port":5001,"force_ssl":true,"fail":true})", false, 0, 0, 0},
      {R"({"http_port":5000,"force_ssl":true})", false, 0, 0, 0},
      {R"({"http_port":"5000","https_port":5001,"force_ssl":true})", false, 0, 0, 0},
      {R"({"http_port":5000,"https_port":5001,"force_ssl":1})", false, 0, 0, 0},
      {R"({"http_port":5000,"https_port":5001,"force_ssl":true} x)", false, 0, 0, 0},
      {R"([5000,5001,true])", false, 0, 0, 0},
      {nullptr, false, 0, 0, 0},
  };
  for (const SettingsCase &c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "(no fixture)");
    // Removing first keeps a case without a fixture from seeing the file the previous case wrote.
    platformtest::RemoveFixture(ZARNPLATFORM_W3_FIXTURE);
    if (c.fixture) platformtest::WriteFixture(ZARNPLATFORM_W3_FIXTURE, c.fixture);
    ZARNW3_ZEM *pHandle = ZARNW3_ZEM_Initialize(0);
    // ASSERT ends the whole test at the first case whose handle presence is wrong, rather than
    // reading values through a missing handle.
    ASSERT_EQ(pHandle != nullptr, c.obtained);
    if (!pHandle) continue;
    EXPECT_EQ(ZARNW3_ZEM_Get_HTTPPort(pHandle), c.http);
    EXPECT_EQ(ZARNW3_ZEM_Get_HTTPSPort(pHandle), c.https);
    // JSON true and false are expected to read back as 1 and 0.
    EXPECT_EQ(ZARNW3_ZEM_ForceSSL_IsEnabled(pHandle), c.forceSsl);
    ZARNW3_ZEM_Release(pHandle);
  }
}

TEST_F(SystemTest, HandlesHandedOutAndReleasedAreRecorded) {
  // Called with no fixture present, this returns no handle but is still expected to leave a record
  // line with "handle" false.
  ZARNW3_ZEM_Initialize(0);  // no fixture: no handle
  platformtest::WriteFixture(ZARNPLATFORM_W3_FIXTURE,
                             R"({"http_port":1,"https_port":2,"force_ssl":false})");
  ZARNW3_ZEM *pHandle = ZARNW3_ZEM_Initialize(0);
  ASSERT_NE(pHandle, nullptr);
  ZARNW3_ZEM_Release(pHandle);
  ZARNW3_ZEM_Release(nullptr);

  auto record = platformtest::ReadRecord(ZARNPLATFORM_W3_RECORD);
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0]["function"], "ZARNW3_ZEM_Initialize");
  EXPECT_EQ(record[0]["handle"], false);
  EXPECT_EQ(record[1]["function"], "ZARNW3_ZEM_Initialize");
  EXPECT_EQ(record[1]["handle"], true);
  // Four calls, three expected lines: only one of the two releases is recorded, and that line is
  // compared whole, so any extra field fails it.
  EXPECT_EQ(record[2], platformtest::ParseJson(R"({"function":"ZARNW3_ZEM_Release"})"));
}

TEST_F(SystemTest, NullHandleReadsAsUnknown) {
  // A null handle reads as -1 for either port and 0 for the SSL flag rather than failing.
  EXPECT_EQ(ZARNW3_ZEM_Get_HTTPPort(nullptr), -1);
  EXPECT_EQ(ZARNW3_ZEM_Get_HTTPSPort(nullptr), -1);
  EXPECT_EQ(ZARNW3_ZEM_ForceSSL_IsEnabled(nullptr), 0);
}

TEST_F(SystemTest, BootStepComesFromTheFixture) {
  // The boot step comes from the separate SDK fixture; a quoted "4", a missing key and a missing
  // file each read as -1.
  const std::pair<const char *, int> cases[] = {
      {R"({"boot_step":4})", 4}, {R"({"boot_step":1})", 1}, {R"({"boot_step":"4"})", -1},
      {R"({})", -1},             {nullptr, -1},
  };
  for (const auto &[fixture, step] : cases) {
    SCOPED_TRACE(fixture ? fixture : "(no fixture)");
    platformtest::RemoveFixture(ZARNPLATFORM_SDK_FIXTURE);
    if (fixture) platformtest::WriteFixture(ZARNPLATFORM_SDK_FIXTURE, fixture);
    EXPECT_EQ(ZARNSystemGetBootStep(), step);
  }
}

TEST_F(SystemTest, OnlyASmallRegularFileIsAFixture) {
  const std::string valid = R"({"http_port":1,"https_port":2,"force_ssl":false})";
  platformtest::WriteFixture("elsewhere.json", valid);

  // The link's target is a valid fixture, so a refusal here can only come from the path being a
  // link.
  ASSERT_EQ(symlink((std::string(ZARNPLATFORM_DIR) + "elsewhere.json").c_str(), kPath.c_str()), 0);
  EXPECT_EQ(ZARNW3_ZEM_Initialize(0), nullptr) << "a link is not followed";
  unlink(kPath.c_str());

  // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it blindly
  // would hang here.
  ASSERT_EQ(mkfifo(kPath.c_str(), 0600), 0);
  EXPECT_EQ(ZARNW3_ZEM_Initialize(0), nullptr) << "a FIFO neither hangs nor answers";
  unlink(kPath.c_str());

  // Trailing spaces are JSON whitespace, so the 48-byte valid text padded with
  // ZARNPLATFORM_FIXTURE_MAX_BYTES minus 48 spaces stays valid at exactly the bound.
  std::string padded = valid + std::string(ZARNPLATFORM_FIXTURE_MAX_BYTES - valid.size(), ' ');
  platformtest::WriteFixture(ZARNPLATFORM_W3_FIXTURE, padded);
  ZARNW3_ZEM *pHandle = ZARNW3_ZEM_Initialize(0);
  EXPECT_NE(pHandle, nullptr) << "exactly the bound is read";
  ZARNW3_ZEM_Release(pHandle);
  // Still valid JSON at one byte past the bound, so only the size can cause the refusal.
  platformtest::WriteFixture(ZARNPLATFORM_W3_FIXTURE, padded + " ");
  EXPECT_EQ(ZARNW3_ZEM_Initialize(0), nullptr) << "one byte more is refused";
}

}  // namespace
