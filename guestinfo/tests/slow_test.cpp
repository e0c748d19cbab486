// The waits that end the guest's patience: a metadata service that never
// answers (10 s) and a host that never answers an identity query (10 s).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guestident.h"
#include "guestinfo_testkit.h"
#include "hostquery.h"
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
