// The cut harness on a small shell script: it follows the script's children
// through fork and exec, names the files their calls work on, skips sleeps,
// and kills the whole tree right before or right after the chosen call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cut_points.h"
#include "cut_tracer.h"
#include "testbed/files.h"

namespace {

namespace fs = std::filesystem;

const std::string kDir = "/tmp/cut-script";
// Relative names: the harness resolves them against the child's folder.
const std::vector<std::string> kScript = {
    "/bin/sh", "-c",
    "cd " + kDir + " && echo one > a && sleep 30 && mv a b && /bin/sh -c 'echo two > c'"};

bool IsRename(const cut::SysEvent &ev) { return ev.kind == cut::SysKind::kRename; }

TEST(CutTracer, FollowsTheTreeAndSkipsItsSleeps) {
  fs::remove_all(kDir);
  fs::create_directories(kDir);
  std::vector<cut::SysEvent> seen;
  auto start = std::chrono::steady_clock::now();
  cut::TraceResult r = cut::TraceRun(kScript, "/tmp/cut-script.out", [&](const cut::SysEvent &ev) {
    if (!ev.exit) seen.push_back(ev);
    return false;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.cut);
  auto rename = std::find_if(seen.begin(), seen.end(), IsRename);
  ASSERT_NE(rename, seen.end());
  EXPECT_EQ(rename->path, kDir + "/a");
  EXPECT_EQ(rename->path2, kDir + "/b");
  auto created = std::find_if(seen.begin(), seen.end(), [](const cut::SysEvent &ev) {
    return ev.kind == cut::SysKind::kCreate && ev.path == kDir + "/c";
  });
  ASSERT_NE(created, seen.end()) << "a grandchild's call";
  EXPECT_NE(created->pid, rename->pid);
  EXPECT_EQ(testbed::ReadFile(kDir + "/c"), "two\n");
}

TEST(CutTracer, KillsTheTreeBeforeOrAfterTheCall) {
  struct Case {
    bool after;
    bool aLeft, bMade;
  } cases[] = {{false, true, false}, {true, false, true}};
  for (const Case &c : cases) {
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    cut::TraceResult r =
        cut::TraceRun(kScript, "/tmp/cut-script.out", cut::RuleFor({"rename", IsRename, 1, c.after}));
    EXPECT_TRUE(r.cut) << c.after;
    EXPECT_EQ(r.at.exit, c.after);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(fs::exists(kDir + "/a"), c.aLeft) << c.after;
    EXPECT_EQ(fs::exists(kDir + "/b"), c.bMade) << c.after;
    EXPECT_FALSE(fs::exists(kDir + "/c")) << "nothing of the tree runs on";
  }
}

}  // namespace
