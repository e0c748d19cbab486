// The waits that end the guest's patience: a metadata service that never
// answers (10 s) and a host that never answers an identity query (10 s).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guestident.h"
#include "guestinfo_testkit.h"
#include "hostquery.h"
#include "testbed/files.h"
#include "testbed/http_server.h"

namespace {

using guestinfo_testkit::ModuleLines;
using Lines = std::vector<std::string>;

TEST(Slow, SilentMetadataServiceTimesOutAfterTenSeconds) {
  unsetenv("http_proxy");
  unsetenv("all_proxy");
  testbed::HttpServer server;
  testbed::HttpResponse silent;
  silent.silent = true;
  server.SetResponse(silent);
  testbed::LogCursor log;
  char project[64] = "keep", uuid[64] = "keep";
  auto start = hostpeer::Clock::now();
  EXPECT_EQ(TESKGetSupportInfo(project, sizeof project, uuid, sizeof uuid), -1);
  auto took = hostpeer::Clock::now() - start;
  EXPECT_GE(took, hostpeer::Ms(9900));
  EXPECT_LT(took, hostpeer::Ms(12000));
  EXPECT_STREQ(project, "keep");
  EXPECT_EQ(ModuleLines(log, {"curl_utils", "get_support_info"}, 2),
            (Lines{"curl_utils: Curl response error: Timeout was reached",
                   "get_support_info: Failed to get support info"}));
}

// Host tools that never end: the preparation tool of an old guest, and the
// version query of a newer one, which writes its answer but does not end.
// Each is stopped at its bound and counts as a tool that did not start. The
// two guests run side by side, each with a platform folder of its own.
TEST(Slow, HungHostToolsEndTheCheckAtTheirBound) {
  testbed::WriteScript("/usr/zarn/bin/zarnorvaupgradeprepare", "#!/bin/sh\nexec sleep 600\n");
  testbed::WriteScript("/usr/zarn/bin/zarnorvatool",
                       "#!/bin/sh\necho '{\"buildnumber\":7267,\"smallfixnumber\":0}'\n"
                       "exec sleep 600\n");
  const struct {
    const char* build;
    int result;
    int boundS;
    const char* line;
  } cases[] = {{"7279", 1, 60, "Host version not compatible"},
               {"7280", 2, 20, "Failed to get host version, zarnerr=[0x2A00]"}};
  testbed::LogCursor log;
  auto start = hostpeer::Clock::now();
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        _exit(100);
      }
      testbed::MountTmpfs("/etc.defaults", 1 << 16);
      testbed::WriteFile("/etc.defaults/VERSION", std::string("buildnumber=\"") + cases[i].build +
                                                      "\"\n");
      _exit(ORVAUpgradePrepareCallByUpdater() & 0xFF);
    }
  }
  for (int i : {1, 0}) {  // the shorter bound ends first
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    auto took = hostpeer::Clock::now() - start;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cases[i].result) << cases[i].build;
    EXPECT_GE(took, std::chrono::seconds(cases[i].boundS)) << cases[i].build;
    EXPECT_LT(took, std::chrono::seconds(cases[i].boundS + 5)) << cases[i].build;
  }
  for (const auto& c : cases) {
    auto texts = log.TextsOf("orva_updater", 6);
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << c.line;
  }
}

class SlowHost : public guestinfo_testkit::HostTest {};

TEST_F(SlowHost, SilentHostFailsTheUuidAfterTenSecondsWithOneLateRecord) {
  hostpeer::Reply silent;
  silent.silent = true;
  peer_.SetReply(CMD_HOST_GET_UUID, silent);
  testbed::LogCursor log;
  char buf[37] = "keep";
  auto start = hostpeer::Clock::now();
  EXPECT_EQ(ORVAGetUUID(buf, sizeof buf), -1);
  auto took = hostpeer::Clock::now() - start;
  EXPECT_GE(took, hostpeer::Ms(10000));
  EXPECT_LT(took, hostpeer::Ms(11000));
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ModuleLines(log, {"guest_command", "orva_uuid"}, 2),
            (Lines{"guest_command: Failed to retrieve message from host [timeout]",
                   "orva_uuid: Failed to get orva uuid"}));
  auto sent = peer_.WaitRequest(CMD_HOST_GET_UUID, hostpeer::Ms(0));
  ASSERT_TRUE(sent);
  std::ifstream in(VMCOMM_EXPIRED_FILE);
  std::stringstream registry;
  registry << in.rdbuf();
  EXPECT_EQ(registry.str(), std::to_string(sent->mtype) + " 6 0\n");
}

}  // namespace
