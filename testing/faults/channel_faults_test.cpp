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
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "testbed/channel.h"
#include "testbed/files.h"
#include "testbed/guest_system.h"
#include "testbed/process.h"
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

  std::unique_ptr<testbed::Daemon> commands = testbed::StartCommandDaemon(TESSARD_PATH);
  ASSERT_TRUE(commands);
  ExpectServedAgain(guest, *commands);
}

// A local user who keeps at the queues: processes that create a
// queue at key the moment none stands there, or, with IPC_PRIVATE, that take
// every slot of the queue table that comes free. Ready once each process
// has tried (and, for the table, found it full).
class UserPressure {
 public:
  UserPressure(key_t key, int processes) {
    for (int i = 0; i < processes; ++i) {
      int ready[2];
      if (pipe(ready) != 0) return;
      pid_t pid = fork();
      if (pid == 0) {
        close(ready[0]);
        Press(key, ready[1]);
      }
      close(ready[1]);
      char c;
      ready_ = pid > 0 && read(ready[0], &c, 1) == 1 && (i == 0 || ready_);
      close(ready[0]);
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~UserPressure() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    testbed::RemoveQueuesMadeBy(testbed::kNobody);
  }
  bool Ready() const { return ready_; }

 private:
  [[noreturn]] static void Press(key_t key, int readyFd) {
    alarm(120);  // never outlives the test
    if (!testbed::DropToNobody()) _exit(127);
    bool told = false;
    for (;;) {
      int id = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
      if (!told && (key != IPC_PRIVATE || (id < 0 && errno == ENOSPC))) {
        told = write(readyFd, "x", 1) == 1;
      }
    }
  }
  std::vector<pid_t> pids_;
  bool ready_ = false;
};

// The ids of the channel's queues 2, 3 and 6, each checked to be root's own.
std::vector<int> RootsQueues() {
  std::vector<int> ids;
  for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
    int id = msgget(ftok(VMCOMM_KEY_FILE, key), 0);
    struct msqid_ds ds {};
    if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) {
      ADD_FAILURE() << "no queue " << key;
      continue;
    }
    EXPECT_EQ(ds.msg_perm.uid, 0u) << key;
    EXPECT_EQ(ds.msg_perm.cuid, 0u) << key;
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u) << key;
    ids.push_back(id);
  }
  return ids;
}

// A daemon is restarted while a local user keeps at the queues: races for
// the request queue's key, or holds the whole queue table and takes every
// slot that comes free. Either way the daemon comes back on root's queues,
// the very ones it had, and serves; a frame that waited for it from before
// the restart is gone.
struct RestartUnderPressure {
  const char* name;
  bool bridge;  // the daemon restarted: morvend, else tessard
  bool fillTable;
};

void PrintTo(const RestartUnderPressure& c, std::ostream* os) { *os << c.name; }

class DaemonRestart : public ::testing::TestWithParam<RestartUnderPressure> {};

TEST_P(DaemonRestart, WhileALocalUserKeepsAtTheQueuesComesBack) {
  const RestartUnderPressure& c = GetParam();
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready());
  std::vector<int> before = RootsQueues();
  testbed::Daemon& restarted = c.bridge ? guest.Bridge() : *guest.Commands();
  EXPECT_EQ(restarted.Stop(SIGKILL), 128 + SIGKILL);
  // What the stopped daemon would have passed on: a request for tessard,
  // an answer for the bridge to give the host.
  VMCommMessage pending{};
  pending.mtype = 777001;
  pending.isRequest = c.bridge ? 0 : 1;
  pending.needResponse = 1;
  pending.command = CMD_GUEST_GET_UPTIME;
  ASSERT_EQ(VMCommSendMsgToQueue(c.bridge ? VMCOMM_KEY_TO_HOST : VMCOMM_KEY_HOST_REQUEST,
                                 &pending),
            0);
  std::unique_ptr<testbed::QueueTableLimit> limit;
  if (c.fillTable) limit = std::make_unique<testbed::QueueTableLimit>(4);
  UserPressure user(c.fillTable ? IPC_PRIVATE : ftok(VMCOMM_KEY_FILE, VMCOMM_KEY_HOST_REQUEST),
                    4);
  ASSERT_TRUE(user.Ready());
  testbed::LogCursor log;
  std::unique_ptr<testbed::Daemon> again =
      c.bridge ? std::make_unique<testbed::Daemon>(MORVEND_PATH, "/var/run/morvend.pid")
               : testbed::StartCommandDaemon(TESSARD_PATH);
  ASSERT_TRUE(again && again->Pid() > 0);
  if (c.bridge) {
    ASSERT_TRUE(guest.Peer().WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(3000)));
  }
  auto answer = guest.Ask(Uptime());
  ASSERT_TRUE(answer) << "the host is served again";
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_EQ(kill(again->Pid(), 0), 0) << "the restarted daemon runs";
  EXPECT_EQ(RootsQueues(), before) << "a queue was removed and made again";
  EXPECT_FALSE(guest.Peer().WaitAnswer(pending.mtype, Ms(300))) << "a frame outlived the restart";
  std::vector<std::string> lines = log.TextsOf(c.bridge ? "morvend" : "tessard");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to init guest daemon"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ChannelFaults, DaemonRestart,
    ::testing::Values(RestartUnderPressure{"tessard_user_racing_for_the_key", false, false},
                      RestartUnderPressure{"tessard_queue_table_full", false, true},
                      RestartUnderPressure{"morvend_user_racing_for_the_key", true, false},
                      RestartUnderPressure{"morvend_queue_table_full", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first start of both daemons while a local user holds every slot of
// the queue table, so that neither can make its queues: the bridge
// announces the guest all the same, the command daemon waits, and once the
// user lets go both make their queues and the host is served.
TEST(ChannelFaults, FirstStartWhileALocalUserHoldsTheQueueTableServesOnceLetGo) {
  for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
    int id = msgget(ftok(VMCOMM_KEY_FILE, key), 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
  testbed::QueueTableLimit limit(3);  // room for the channel's queues, once let go
  std::optional<UserPressure> user(std::in_place, IPC_PRIVATE, 2);
  ASSERT_TRUE(user->Ready());
  testbed::GuestSystem guest(BothDaemons());
  ASSERT_TRUE(guest.Ready()) << "the bridge announced the guest";
  EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_HOST_REQUEST), -1) << "the table was not held";

  user.reset();  // the user lets go
  // A request that comes before a daemon has its queues is lost, so the
  // host asks until it is answered.
  std::optional<VMCommMessage> answer;
  for (int i = 0; i < 20 && !answer; ++i) answer = guest.Ask(Uptime(), Ms(500));
  ASSERT_TRUE(answer) << "the host is served once the user lets go";
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_EQ(kill(guest.Commands()->Pid(), 0), 0) << "the command daemon runs";
  RootsQueues();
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
