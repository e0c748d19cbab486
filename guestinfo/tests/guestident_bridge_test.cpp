// The identity queries end to end: libguestident in this program, the real
// bridge daemon between the queues and the fake port, the host peer at the
// port's master.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "guestident.h"
#include "hostpeer/host_peer.h"
#include "testbed/guest_system.h"

namespace {

TEST(GuestidentThroughTheBridge, UuidAndSerialComeFromTheHost) {
  const std::string uuid = "6f1c2a9e-3b7d-4c55-9e0a-1d2b3c4d5e6f";
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  testbed::GuestSystem guest(options);
  ASSERT_TRUE(guest.Ready());
  hostpeer::HostPeer& peer = guest.Peer();
  peer.SetReply(CMD_HOST_GET_UUID, hostpeer::TextReply(uuid));
  peer.SetReply(CMD_HOST_GET_SERIAL_NUMBER, hostpeer::TextReply("ZSN-0042"));
  std::atomic<bool> stop{false};
  std::thread serving([&] { peer.ServeUntil(stop); });

  char buf[37] = {0};
  EXPECT_EQ(ORVAGetUUID(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), uuid);
  char small[10] = {0};
  EXPECT_EQ(ORVAGetSerialNumber(small, sizeof small), 0);
  EXPECT_STREQ(small, "ZSN-0042");
  stop = true;
  serving.join();

  auto sent = peer.WaitRequest(CMD_HOST_GET_UUID, hostpeer::Ms(0));
  ASSERT_TRUE(sent);
  EXPECT_GE(sent->mtype, 1);
  EXPECT_EQ(sent->isRequest, 1u);
  EXPECT_EQ(sent->cmdVersion, 1u);
  EXPECT_EQ(sent->dataInLen, 0u);
}

}  // namespace
