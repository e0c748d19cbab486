// Version hooks: which entries run for an installed build, what their
// results become, and that every action runs in a child of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/pids_group.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater_cmdline.h"
#include "updater_hook.h"

namespace {

// Starts at 0 in this process; TouchesItsMemory returns 7 only when its increment brings the
// counter to 1, so two calls both returning 7 show each increment was lost.
int gTouched = 0;

int Returns0() { return 0; }
int Returns5() { return 5; }
// An exit status keeps only the low byte: 256 reports 0, which counts as success, 300 reports 300
// - 256 = 44, and -1 reports 255.
int Returns256() { return 256; }
int Returns300() { return 300; }
int ReturnsMinus1() { return -1; }
int TouchesItsMemory() { return ++gTouched == 1 ? 7 : 8; }

TEST(HookExecute, AnEntryRunsUpToItsBuildAndReportsTheExitByte) {
  // By these cases an entry runs when the installed build is at most its version, or on any build
  // when its version is 0, which also skips the version line; a nonzero exit byte adds the failure
  // line.
  struct Case {
    uint32_t version;
    unsigned int build;
    UPDT_HOOK_ACTION action;
    int rc;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 99999, Returns5, 5, {"failed to execute action: 0"}},
      {7000, 7000, Returns5, 5,
       {"execute hook action for version: 7000", "failed to execute action: 7000"}},
      {7000, 7001, Returns5, 0, {}},
      {7000, 6999, Returns0, 0, {"execute hook action for version: 7000"}},
      {0, 0, Returns300, 44, {"failed to execute action: 0"}},
      {0, 0, Returns256, 0, {}},
      {0, 0, ReturnsMinus1, 255, {"failed to execute action: 0"}},
  };
  for (const Case &c : cases) {
    testbed::LogCursor log;
    UPDT_HOOK entry = {c.version, c.action, HOOK_TYPE_HARD};
    EXPECT_EQ(UPDTHookExecute(&entry, c.build), c.rc) << c.version << " on " << c.build;
    EXPECT_EQ(log.TextsOf("updater_hook", c.lines.size()), c.lines)
        << c.version << " on " << c.build;
  }
  testbed::LogCursor log;
  EXPECT_EQ(UPDTHookExecute(nullptr, 0), -1);
  EXPECT_EQ(log.TextsOf("updater_hook", 1), std::vector<std::string>{"bad parameter"});
}

// Each call runs the action in a forked child, so the increment lands in the child's copy: both
// calls see the counter go from 0 to 1, and this process's copy stays 0.
TEST(HookRunAction, TheActionCannotChangeTheUpdatersMemory) {
  EXPECT_EQ(UPDTHookRunAction(TouchesItsMemory), 7);
  EXPECT_EQ(UPDTHookRunAction(TouchesItsMemory), 7);
  EXPECT_EQ(gTouched, 0);
}

TEST(HookRunAction, AFailedForkIsAFailingAction) {
  testbed::PidsGroup group(1);
  ASSERT_TRUE(group.Ready());
  testbed::LogCursor log;
  // 9 means the child could not join the group; 1 means UPDTHookRunAction returned something other
  // than -1 when its fork was refused.
  int rc = testbed::RunInChild([&] {
    if (!group.Join()) return 9;
    return UPDTHookRunAction(Returns0) == -1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log.TextsOf("updater_hook", 1), std::vector<std::string>{"fork failed"});
}

TEST(RunHooks, BothTablesRunTheirNoOpOnAnyBuild) {
  std::filesystem::create_directories("/etc.defaults");
  const char *const versions[] = {"buildnumber=\"7321\"\n", "majorversion=6\n", nullptr};
  for (const char *version : versions) {
    if (version != nullptr) {
      testbed::WriteFile("/etc.defaults/VERSION", version);
    } else {
      unlink("/etc.defaults/VERSION");
    }
    // Only a missing VERSION file is logged, once per table run; a file without a buildnumber line
    // logs nothing.
    testbed::LogCursor log;
    EXPECT_EQ(UPDTRunHooks(1), 0);
    EXPECT_EQ(UPDTRunHooks(0), 0);
    std::vector<std::string> expected;
    if (version == nullptr) {
      expected.assign(2, "Failed to get buildnum from /etc.defaults/VERSION");
    }
    EXPECT_EQ(log.TextsOf("updater_hook", expected.size()), expected);
  }
}

// The command line picks one table: "-k pre -k post" runs the pre-hooks
// only. The no-op actions leave no trace of their own, but without a VERSION
// file every table run logs its one line, which shows that it ran.
TEST(HookOption, TheCommandLineRunsOneTable) {
  testbed::WriteFile("/initrd", "");  // not the installer, which runs no hooks
  std::filesystem::remove("/etc.defaults/VERSION");
  // An unknown table name such as foo ends with status 255 before any table runs, so no buildnum
  // line appears.
  struct Case {
    std::vector<std::string> args;
    int status;
    size_t tableRuns;
  } cases[] = {
      {{"-k", "pre", "-k", "post"}, 0, 1},
      {{"-k", "post"}, 0, 1},
      {{"-k", "pre"}, 0, 1},
      {{"-k", "foo"}, 255, 0},
  };
  for (const Case &c : cases) {
    testbed::LogCursor log;
    int status = testbed::RunInChild([&] {
      std::vector<std::string> words = {"updater"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      std::vector<char *> argv;
      for (std::string &w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      // Keeping the low byte gives what a parent sees as the exit status, so a negative result
      // compares as its low byte, -1 as 255.
      return UPDTMain(static_cast<int>(words.size()), argv.data()) & 0xff;
    });
    EXPECT_EQ(status, c.status) << c.args.back();
    std::vector<std::string> runs(c.tableRuns, "Failed to get buildnum from /etc.defaults/VERSION");
    EXPECT_EQ(log.TextsOf("updater_hook", c.tableRuns), runs) << c.args.size();
  }
}

}  // namespace
