// The upgrade preparation against stand-ins of the host tools: each case
// runs in a child process, since the edition probe keeps its first answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "guestident.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"

namespace {

using Lines = std::vector<std::string>;

// The folder the tool scripts read their answers and exit codes from and append each call to;
// SetUp empties it.
const std::string kStandin = "/tmp/standin/";
// The script names its answer files after its first argument, so these options give kZemOption +
// ".out" and ".rc".
const std::string kZemOption = "--host-zem-version-get";
const std::string kPackageOption = "--host-virtualization-package-version-get";
const std::string kZemCall = kZemOption + "\n";
const std::string kPackageCall = kPackageOption + "\n";
const std::string kReadline = "Failed to readline, errno=";

// Defaults: guest build 7280, not the cloud edition, preparation tool exits 0; packageExit is the
// package query's exit code.
struct Case {
  const char* name;
  std::string zem;      // the host answer lines, as the tool prints them
  std::string package;
  int packageExit;
  int result;
  Lines lines;          // between "preparing..." and the result line
  std::string calls;    // the tools' arguments, one call a line
  std::string version = "buildnumber=\"7280\"\n";
  bool tesk = false;
  std::string prepareExit = "0";  // "kill": the preparation tool dies by a signal
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// At and just below the minimum: 7267 with smallfixnumber 0 passes, 7266 with smallfixnumber 3
// does not.
const std::string kZem7267 = R"({"buildnumber":7267,"smallfixnumber":0})" "\n";
const std::string kZem7266 = R"({"buildnumber":7266,"smallfixnumber":3})" "\n";

std::string Package(const std::string& version) {
  return R"({"version":")" + version + "\"}\n";
}

// Both queries run, host version first and package version second, each recorded as one line of
// calls.
const std::string kBoth = kZemCall + kPackageCall;

class UpgradePrepare : public ::testing::TestWithParam<Case> {
 protected:
  // An empty folder per case keeps one case's calls out of the next. The query tool logs its
  // arguments, prints the answer file for its first argument and exits with the matching code; the
  // preparation tool logs "prepare" and its arguments and exits with prepare.rc, or kills itself
  // with SIGKILL when that file holds "kill".
  void SetUp() override {
    std::filesystem::remove_all(kStandin);
    std::filesystem::create_directories(kStandin);
    std::filesystem::create_directories("/etc.defaults");
    testbed::WriteScript("/usr/zarn/bin/zarnorvatool",
                         "#!/bin/sh\n"
                         "echo \"$*\" >> " + kStandin + "calls\n"
                         "/bin/cat \"" + kStandin + "$1.out\"\n"
                         "exit $(/bin/cat \"" + kStandin + "$1.rc\")\n");
    testbed::WriteScript("/usr/zarn/bin/zarnorvaupgradeprepare",
                         "#!/bin/sh\n"
                         "echo \"prepare $*\" >> " + kStandin + "calls\n"
                         "rc=$(/bin/cat " + kStandin + "prepare.rc)\n"
                         "[ \"$rc\" = kill ] && kill -9 $$\n"
                         "exit $rc\n");
  }

  // Runs the check in a child; its result and the module's log lines, at
  // least `atLeast` of them.
  static int Run(const Case& c, Lines* lines, size_t atLeast) {
    testbed::WriteFile("/etc.defaults/VERSION", c.version);
    testbed::WriteFile("/etc.defaults/zarninfo.conf", c.tesk ? "k9_zem=\"yes\"\n" : "");
    testbed::WriteFile(kStandin + kZemOption + ".out", c.zem);
    testbed::WriteFile(kStandin + kZemOption + ".rc", "0");
    testbed::WriteFile(kStandin + kPackageOption + ".out", c.package);
    testbed::WriteFile(kStandin + kPackageOption + ".rc", std::to_string(c.packageExit));
    testbed::WriteFile(kStandin + "prepare.rc", c.prepareExit);
    testbed::LogCursor log;
    // Only the low byte of an exit code survives, so -1 comes back as 255, which the return maps
    // back to -1.
    int status = testbed::RunInChild([] { return ORVAUpgradePrepareCallByUpdater() & 0xFF; });
    for (std::string line : log.TextsOf("orva_updater", atLeast)) {
      // errno after a clean end of the answer is whatever it was before.
      if (line.rfind(kReadline, 0) == 0) line = kReadline;
      lines->push_back(line);
    }
    return status == 255 ? -1 : status;
  }
};

// The expected lines open with the preparing record and close with the result line; when no tool
// ran, ReadFile's "<missing>" counts as no calls.
TEST_P(UpgradePrepare, GivesResultLinesAndToolCalls) {
  const Case& c = GetParam();
  Lines expected{"ORVA upgrade preparing..."};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  expected.push_back("ORVA upgrade prepare result[" + std::to_string(c.result) + "]");
  Lines lines;
  EXPECT_EQ(Run(c, &lines, expected.size()), c.result);
  EXPECT_EQ(lines, expected);
  std::string calls = testbed::ReadFile(kStandin + "calls");
  EXPECT_EQ(calls == "<missing>" ? "" : calls, c.calls);
}

// Result 3 means the package is too old, 2 that the check could not be made.
const std::string kOld = "Check package version fail [3]";
const std::string kFailed = "Check package version fail [2]";

// Guest builds 7279 and 42 run only the preparation tool, called with the minimum host version
// (7267 0, or 1 0 in the cloud edition), while the default 7280 runs the queries. A missing, zero
// or over-long buildnumber gives -1. A failing preparation tool's exit code is logged and gives 2;
// death by a signal gives 1.
INSTANTIATE_TEST_SUITE_P(
    GuestBuild, UpgradePrepare,
    ::testing::Values(
        Case{"NoBuildnumber", "", "", 0, -1, {"Invalid buildnum ", "Failed to get buildnumber"},
             "", "majorversion=\"7\"\n"},
        Case{"BuildZero", "", "", 0, -1, {"Invalid buildnum 0", "Failed to get buildnumber"}, "",
             "buildnumber=\"0\"\n"},
        Case{"ValueTooLong", "", "", 0, -1,
             {"Failed to get buildnumber", "Failed to get buildnumber"}, "",
             "buildnumber=\"" + std::string(64, '7') + "\"\n"},
        Case{"PrepareToolReady", "", "", 0, 0, {}, "prepare 7267 0\n", "buildnumber=\"7279\"\n"},
        Case{"PrepareToolFails", "", "", 0, 2, {"ORVA upgrade prepare failed[5]"},
             "prepare 7267 0\n", "buildnumber=\"7279\"\n", false, "5"},
        Case{"PrepareToolKilled", "", "", 0, 1, {"Host version not compatible"},
             "prepare 7267 0\n", "buildnumber=\"7279\"\n", false, "kill"},
        Case{"CloudPrepareToolGetsItsMinimum", "", "", 0, 0, {}, "prepare 1 0\n",
             "buildnumber=\"42\"\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Any host version failure ends the check before the package query: 1 when too old, 2 when
// unreadable, logged as host build and smallfixnumber, then the minimum, e.g. [7266,3,7267,0].
// Only the first answer line is read, and a 5000-character line keeps 4095: the 6 of {"x":" plus
// 4089 a's.
INSTANTIATE_TEST_SUITE_P(
    HostOs, UpgradePrepare,
    ::testing::Values(
        Case{"AtTheMinimum", kZem7267, Package("1.2.0-7405"), 0, 0, {}, kBoth},
        Case{"BelowTheMinimum", kZem7266, "", 0, 1,
             {"host zem version not compatible [7266,3,7267,0]", "Check ZEM version fail [1]"},
             kZemCall},
        Case{"BuildnumberIsAString", R"({"buildnumber":"7267","smallfixnumber":0})" "\n", "", 0,
             2,
             {R"(Json format error {"buildnumber":"7267","smallfixnumber":0})",
              "Check ZEM version fail [2]"},
             kZemCall},
        Case{"NotJsonLoggedPrintably", "{\"buildnumber\":\x1b[1\n", "", 0, 2,
             {"Failed to parse json {\"buildnumber\":?[1", "Check ZEM version fail [2]"},
             kZemCall},
        Case{"NoAnswerLine", "", "", 0, 2, {kReadline, "Check ZEM version fail [2]"}, kZemCall},
        Case{"OnlyTheFirstLineCounts", kZem7266 + kZem7267, "", 0, 1,
             {"host zem version not compatible [7266,3,7267,0]", "Check ZEM version fail [1]"},
             kZemCall},
        Case{"OverlongLineIsCut", "{\"x\":\"" + std::string(5000, 'a') + "\"}\n", "", 0, 2,
             {"Failed to parse json {\"x\":\"" + std::string(4089, 'a'),
              "Check ZEM version fail [2]"},
             kZemCall},
        Case{"CloudHostBuildOne", R"({"buildnumber":1,"smallfixnumber":0})" "\n",
             Package("1.0.0-0001"), 0, 0, {}, kBoth, "buildnumber=\"7280\"\n", true},
        Case{"CloudHostBuildZero", R"({"buildnumber":0,"smallfixnumber":9})" "\n", "", 0, 1,
             {"host zem version not compatible [0,9,1,0]", "Check ZEM version fail [1]"},
             kZemCall, "buildnumber=\"7280\"\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Items split at '.', '-' or '_' are compared in order against 1.2.0-7405 (1.0.0-0001 in the cloud
// edition), a missing item counting as 0 and fewer than three refused. The text is first cut to 31
// characters: 1.2.0- with 25 zeros and 7406 is 35 long, and the cut leaves a fourth item of 0,
// giving 3. With no answer line, exit 1 means too old; other exits log the raw wait status, 512
// for exit 2.
INSTANTIATE_TEST_SUITE_P(
    Package, UpgradePrepare,
    ::testing::Values(
        Case{"OlderBuild", kZem7267, Package("1.2.0-7404"), 0, 3, {kOld}, kBoth},
        Case{"NewerMinorDecides", kZem7267, Package("1.3.0"), 0, 0, {}, kBoth},
        Case{"MissingItemCountsAsZero", kZem7267, Package("1.2.0"), 0, 3, {kOld}, kBoth},
        Case{"LongerVersion", kZem7267, Package("1.2.0-7405-1"), 0, 0, {}, kBoth},
        Case{"UnderscoreSeparates", kZem7267, Package("1_2_0_7406"), 0, 0, {}, kBoth},
        Case{"TwoItems", kZem7267, Package("1.2"), 0, 2, {"Invalid old version 1.2", kFailed},
             kBoth},
        Case{"CutAt31Characters", kZem7267, Package("1.2.0-" + std::string(25, '0') + "7406"), 0, 3,
             {kOld}, kBoth},
        Case{"VersionIsANumber", kZem7267, R"({"version":12})" "\n", 0, 2,
             {R"(Json format error {"version":12})", kFailed}, kBoth},
        Case{"NotJson", kZem7267, "version 1.2.0-7405\n", 0, 2,
             {"Failed to parse json version 1.2.0-7405", kFailed}, kBoth},
        Case{"NoLineExitOne", kZem7267, "", 1, 3, {kReadline, "Package version is too old", kOld},
             kBoth},
        Case{"NoLineExitZero", kZem7267, "", 0, 2, {kReadline, "Failed to pclose [0]", kFailed},
             kBoth},
        Case{"NoLineExitTwo", kZem7267, "", 2, 2, {kReadline, "Failed to pclose [512]", kFailed},
             kBoth},
        Case{"CloudMinimum", R"({"buildnumber":1,"smallfixnumber":0})" "\n", Package("1.0.0-0000"),
             0, 3, {kOld}, kBoth, "buildnumber=\"7280\"\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// With the query tool removed the check gives 2; only the record before the result line is
// compared.
TEST_F(UpgradePrepare, MissingToolFailsTheCheck) {
  std::filesystem::remove("/usr/zarn/bin/zarnorvatool");
  Lines lines;
  // Empty answers and the default build 7280, so the query path is taken.
  Case c{"", "", "", 0, 2, {}, ""};
  EXPECT_EQ(Run(c, &lines, 3), 2);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Check ZEM version fail [2]");
}

}  // namespace
