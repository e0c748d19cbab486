// Faults on the channel, through the real daemons on the fake port: a
// daemon killed and started again, a host that floods the guest, a stop in
// the middle of a frame, and a full channel folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testbed/files.h"
#include "testbed/guest_system.h"
#include "testbed/syslog_capture.h"
#include "vmcomm.h"

namespace {

using hostpeer::HostCommand;
using hostpeer::Ms;

testbed::GuestSystemOptions BothDaemons() {
  testbed::GuestSystemOptions options;
  options.morvend = MORVEND_PATH;
  options.tessard = TESSARD_PATH;
  return options;
}

HostCommand Uptime() {
  HostCommand cmd;
  cmd.command = CMD_GUEST_GET_UPTIME;
  cmd.data = "x";
  return cmd;
}

std::string Registry() {
  std::ifstream in(VMCOMM_EXPIRED_FILE);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Clock ticks a daemon burns in a second of idling: a spinning loop would
// burn about a hundred.
long TicksInASecond(const testbed::Daemon& daemon) {
  long before = daemon.CpuTicks();
  std::this_thread::sleep_for(Ms(1000));
  return daemon.CpuTicks() - before;
}

struct Requester {  // a guest program waiting for the host's answer
  int status = -1;
  int result = 0;
};

std::future<Requester> AskHostInBackground(uint32_t timeoutUs) {
  return std::async(std::launch::async, [timeoutUs] {
    Requester r;
    void* out = nullptr;
    uint32_t outLen = 0;
    r.result = VMCommGuestCommand(&r.status, CMD_HOST_GET_UUID, 1, nullptr, 0, &out, &outLen, 1,
                                  timeoutUs);
    free(out);
    return r;
  });
}

// After a restart: the host's request is answered, and the daemon started
// again does not spin.
void ExpectServedAgain(testbed::GuestSystem& guest, testbed::Daemon& restarted) {
  auto answer = guest.Ask(Uptime());
  ASSERT_TRUE(answer) << "the host is served again";
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_LE(TicksInASecond(restarted), 10) << "the restarted daemon spins";
}

TEST(ChannelFaults, BridgeKilledMidRequestTimesOutItsRequesterAndServesAgainAfterRestart) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  hostpeer::Reply silent;
  silent.silent = true;
  guest.Peer().SetReply(CMD_HOST_GET_UUID, silent);
  std::future<Requester> waiting = AskHostInBackground(2000000);
  auto request = guest.Peer().WaitRequest(CMD_HOST_GET_UUID, Ms(3000));
  ASSERT_TRUE(request) << "the request reached the host";

  EXPECT_EQ(guest.Bridge().Stop(SIGKILL), 128 + SIGKILL);
  Requester r = waiting.get();
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.status, VMCOMM_ERR_TIMEOUT);
  EXPECT_EQ(Registry(), std::to_string(request->mtype) + " 6 0\n");
  EXPECT_LE(TicksInASecond(*guest.Commands()), 10) << "tessard spins without its bridge";

  testbed::Daemon bridge(MORVEND_PATH, "/var/run/morvend.pid");
  ASSERT_GT(bridge.Pid(), 0);
  ASSERT_TRUE(guest.Peer().WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(3000)));
  ExpectServedAgain(guest, bridge);
}

TEST(ChannelFaults, CommandDaemonKilledAndRestartedServesAgain) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  ASSERT_TRUE(guest.Ask(Uptime()));
  EXPECT_EQ(guest.Commands()->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(guest.Ask(Uptime(), Ms(500))) << "nobody runs commands";
  EXPECT_LE(TicksInASecond(guest.Bridge()), 10) << "morvend spins without tessard";

  testbed::Daemon commands(TESSARD_PATH, "/var/run/tessard.pid");
  ASSERT_GT(commands.Pid(), 0);
  ExpectServedAgain(guest, commands);
}

// The request queue holds 100 frames; while the command daemon is stopped
// the host sends more. The bridge drops the rest with its log line, and
// once the command daemon runs again every kept request is answered and
// new ones are served.
TEST(ChannelFaults, FloodPastTheRequestQueueDropsTheRestAndServiceResumes) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  ASSERT_EQ(kill(guest.Commands()->Pid(), SIGSTOP), 0);
  testbed::LogCursor log;
  constexpr int kFlood = 130;
  std::vector<int64_t> sent;
  for (int i = 0; i < kFlood; ++i) sent.push_back(guest.Peer().Send(Uptime()));
  std::vector<std::string> drops;
  for (int i = 0; i < 100 && drops.size() < kFlood - 100; ++i) {
    guest.Peer().Pump(Ms(100));
    drops = log.TextsOf("morvend");
  }
  EXPECT_EQ(drops, std::vector<std::string>(kFlood - 100, "Failed to send message"));
  ASSERT_EQ(kill(guest.Commands()->Pid(), SIGCONT), 0);

  int answered = 0;
  for (int64_t mtype : sent) answered += guest.Peer().WaitAnswer(mtype, Ms(answered < 100 ? 20000 : 0)) ? 1 : 0;
  EXPECT_EQ(answered, 100);
  auto answer = guest.Ask(Uptime());
  ASSERT_TRUE(answer) << "service resumes after the flood";
  EXPECT_EQ(answer->isSuccess, 1u);
}

// The host has written part of a frame when the guest is told to stop: the
// stop announcement still goes out whole, after the bridge's own frames.
TEST(ChannelFaults, StopWhileAFrameIsHalfReadStillAnnouncesTheStopWhole) {
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  VMCommMessage half;
  memset(&half, 0, sizeof half);
  half.mtype = 4711;
  half.isRequest = 1;
  half.command = CMD_GUEST_GET_UPTIME;
  guest.Peer().WriteRaw(std::string(reinterpret_cast<const char*>(&half), 2000));
  guest.Peer().Pump(Ms(300));
  EXPECT_EQ(guest.Bridge().Stop(SIGTERM), 255);
  auto stop = guest.Peer().WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(2000));
  ASSERT_TRUE(stop) << "a whole announcement frame";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stop->dataBuf)), "Guest stop");
  EXPECT_EQ(stop->dataInLen, sizeof "Guest stop");
}

// The channel's folder is full: the sweep cannot write the new registry
// and a requester cannot add its record. Both say so, the old registry
// stays as it was, and the host is still served.
TEST(ChannelFaults, FullChannelFolderKeepsTheRegistryAndTheService) {
  testbed::MountTmpfs("/tmp/zarnvmcomm", 64 * 1024);
  ASSERT_EQ(chmod("/tmp/zarnvmcomm", 0755), 0) << "the daemons refuse a folder others may write";
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  // Records that fill one page exactly, so that no append finds room left.
  std::string records;
  for (int type = 100; records.size() < 4096; ++type) records += std::to_string(type) + " 6 0\n";
  ASSERT_EQ(records.size(), 4096u);
  testbed::WriteFile(VMCOMM_EXPIRED_FILE, records);
  {
    int fd = open("/tmp/zarnvmcomm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
  }
  testbed::LogCursor log;
  std::this_thread::sleep_for(Ms(500));  // a few idle passes, each a sweep
  std::vector<std::string> sweep = log.TextsOf("vmcomm_msg", 1);
  ASSERT_FALSE(sweep.empty());
  EXPECT_EQ(sweep.front(), "Failed to write: No space left on device");
  EXPECT_EQ(Registry(), records);

  log.Reset();
  EXPECT_EQ(VMCommSetExpiredMessage(5, VMCOMM_KEY_HOST_RESPONSE), -1);
  auto lines = log.TextsOf("vmcomm_msg", 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to write: No space left on device"),
            lines.end());
  EXPECT_EQ(Registry(), records);

  auto answer = guest.Ask(Uptime());
  ASSERT_TRUE(answer) << "the channel keeps serving";
  EXPECT_EQ(answer->isSuccess, 1u);
}

}  // namespace
