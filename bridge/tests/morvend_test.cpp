// The bridge daemon, run for real in the sandbox, between the host peer on
// the fake port's master and the guest's queues.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostpeer/host_peer.h"
#include "testbed/channel.h"
#include "testbed/daemon.h"
#include "testbed/fake_port.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "vmcomm.h"

namespace {

using hostpeer::Ms;
using namespace std::chrono_literals;

constexpr const char* kPidFile = "/var/run/morvend.pid";

void WriteScript(const std::string& path, const std::string& text) {
  testbed::WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

std::string Text(const VMCommMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.dataBuf),
                     strnlen(reinterpret_cast<const char*>(m.dataBuf), sizeof m.dataBuf));
}

VMCommMessage Frame(int64_t mtype, uint32_t isRequest, uint32_t command) {
  VMCommMessage m;
  memset(&m, 0, sizeof m);
  m.mtype = mtype;
  m.isRequest = isRequest;
  m.needResponse = 1;
  m.command = command;
  m.cmdVersion = 1;
  memcpy(m.dataBuf, "payload", 8);
  m.dataInLen = 8;
  return m;
}

// Waits for a frame of the given type on a queue.
std::optional<VMCommMessage> TakeFromQueue(int key, long type, Ms wait) {
  VMCommMessage m;
  auto deadline = hostpeer::Clock::now() + wait;
  do {
    if (VMCommReceiveMsgFromQueue(key, &m, type, nullptr) > 0) return m;
    std::this_thread::sleep_for(10ms);
  } while (hostpeer::Clock::now() < deadline);
  return std::nullopt;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/etc.defaults", 0755);
    testbed::WriteFile("/etc.defaults/VERSION",
              "majorversion=\"2\"\nminorversion=\"4\"\nbuildnumber=\"1234\"\nsmallfixnumber=\"0\"\n");
    WriteScript("/sbin/runlevel", "#!/bin/sh\necho N 5\n");
  }
  // Lays a fresh port and starts the bridge on it.
  void Launch() {
    daemon_.reset();
    peer_.reset();
    port_.reset();
    port_ = std::make_unique<testbed::FakePort>();
    peer_ = std::make_unique<hostpeer::HostPeer>(hostpeer::PortLink(port_->MasterFd()));
    daemon_ = std::make_unique<testbed::Daemon>(MORVEND_PATH, kPidFile);
    ASSERT_GT(daemon_->Pid(), 0) << "morvend did not come up";
  }
  void Start() {
    Launch();
    ASSERT_TRUE(peer_->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(3000)));
  }
  // Nobody reads the host's end from here on; fill it until it takes nothing.
  void FillPort() {
    int slave = open(port_->DevicePath().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The pty moves bytes on behind the scenes: full means refused for a while.
    std::string block(4096, 'f');
    for (int refused = 0; refused < 20;) {
      if (write(slave, block.data(), block.size()) > 0) {
        refused = 0;
      } else {
        ++refused;
        std::this_thread::sleep_for(10ms);
      }
    }
    close(slave);
  }
  // Serves the host side in the background while the test acts as a guest.
  void ServeInBackground() {
    server_ = std::thread([this] { peer_->ServeUntil(stopServing_); });
  }
  void TearDown() override {
    stopServing_ = true;
    if (server_.joinable()) server_.join();
    daemon_.reset();
  }

  std::unique_ptr<testbed::FakePort> port_;
  std::unique_ptr<hostpeer::HostPeer> peer_;
  std::unique_ptr<testbed::Daemon> daemon_;
  std::atomic<bool> stopServing_{false};
  std::thread server_;
};

TEST_F(Bridge, AnnouncesStartThenTheVersion) {
  port_ = std::make_unique<testbed::FakePort>();
  peer_ = std::make_unique<hostpeer::HostPeer>(hostpeer::PortLink(port_->MasterFd()));
  daemon_ = std::make_unique<testbed::Daemon>(MORVEND_PATH, kPidFile);
  auto start = peer_->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(3000));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->mtype, 1);
  EXPECT_EQ(start->cmdVersion, 2u);
  EXPECT_EQ(start->needResponse, 0u);
  EXPECT_EQ(Text(*start), "Guest start");
  EXPECT_EQ(start->dataInLen, 12u);
  auto version = peer_->WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(3000));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->cmdVersion, 1u);
  EXPECT_EQ(Text(*version), "ZEM 2.4-1234");
  auto announcements = peer_->Announcements();
  ASSERT_EQ(announcements.size(), 2u);
  EXPECT_EQ(announcements[0].command, static_cast<uint32_t>(CMD_HOST_GUEST_STATE));
}

TEST_F(Bridge, VersionTextFollowsTheVersionFile) {
  struct Case {
    const char* file;
    const char* text;  // nullptr: no version frame
  } cases[] = {
      {"majorversion=\"2\"\nminorversion=\"4\"\nbuildnumber=\"1234\"\nsmallfixnumber=\"3\"\n",
       "ZEM 2.4-1234 Update 3"},
      {"majorversion=\"2\"\nminorversion=\"4\"\nbuildnumber=\"1234\"\n", "ZEM 2.4-1234"},
      {"majorversion=\"2\"\nminorversion=\"4\"\n", "ZEM 2.4-"},
      {"majorversion=\"2\"\nminorversion=\"4\"\nbuildnumber=\"1234567890123456789012345678901234"
       "567890123456789012345678901234\"\n",
       nullptr},
  };
  for (const Case& c : cases) {
    testbed::WriteFile("/etc.defaults/VERSION", c.file);
    testbed::LogCursor log;
    Start();
    auto version = peer_->WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(c.text ? 3000 : 500));
    if (c.text == nullptr) {
      EXPECT_FALSE(version);
      auto lines = log.TextsOf("morvend", 1);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].rfind("Get buildnumber Fail[0x0100 ", 0), 0u) << lines[0];
    } else {
      ASSERT_TRUE(version) << c.text;
      EXPECT_EQ(Text(*version), c.text);
    }
    daemon_.reset();
  }
}

// Removes root's queues 2, 3 and 6, so that the next start must make them.
void RemoveChannelQueues() {
  for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
    int id = msgget(ftok(VMCOMM_KEY_FILE, key), 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
}

// True once queues 2, 3 and 6 stand, looked up without making them.
bool ChannelQueuesStand(Ms wait) {
  auto deadline = hostpeer::Clock::now() + wait;
  do {
    if (testbed::QueueDepth(VMCOMM_KEY_TO_HOST) >= 0 &&
        testbed::QueueDepth(VMCOMM_KEY_HOST_REQUEST) >= 0 &&
        testbed::QueueDepth(VMCOMM_KEY_HOST_RESPONSE) >= 0) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (hostpeer::Clock::now() < deadline);
  return false;
}

// A local user holds every slot of the queue table when the bridge starts,
// so the bridge cannot make its queues. It announces the guest at once all
// the same and hears a stop; once the user lets go it makes the queues from
// its loop, and the host's requests and the answers flow.
TEST_F(Bridge, StartsAndStopsWhileALocalUserHoldsTheQueueTable) {
  struct Case {
    const char* name;
    const char* runlevel;
    bool userLetsGo;
    const char* lastWords;
  } cases[] = {
      {"stopped while held", "#!/bin/sh\necho N 5\n", false, "Guest stop"},
      {"rebooted while held", "#!/bin/sh\necho N 6\n", false, "Guest reboot"},
      {"served once let go", "#!/bin/sh\necho N 5\n", true, "Guest stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScript("/sbin/runlevel", c.runlevel);
    RemoveChannelQueues();
    testbed::QueueTableLimit limit(3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(testbed::RunAsNobody(
                    [] { return msgget(IPC_PRIVATE, IPC_CREAT | 0600) >= 0 ? 0 : 1; }),
                0);
    }
    testbed::LogCursor log;
    Launch();
    auto start = peer_->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(1000));
    ASSERT_TRUE(start) << "no start announced while the table is held";
    EXPECT_EQ(Text(*start), "Guest start");
    auto version = peer_->WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(1000));
    ASSERT_TRUE(version);
    EXPECT_EQ(Text(*version), "ZEM 2.4-1234");
    // A frame from the host has no queue to go to yet, and no step of the
    // loop looks for one: each would fail and log on every pass.
    peer_->SendFrame(Frame(801, 1, CMD_GUEST_TEST));
    peer_->Pump(Ms(300));
    EXPECT_EQ(log.TextsOf("morvend", 2),
              (std::vector<std::string>{"Failed to init guest daemon", "Failed to send message"}));
    EXPECT_EQ(log.TextsOf("vmcomm_msg"), std::vector<std::string>{});
    EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_TO_HOST), -1) << "the table was not held";

    if (c.userLetsGo) {
      testbed::RemoveQueuesMadeBy(testbed::kNobody);
      ASSERT_TRUE(ChannelQueuesStand(Ms(8000))) << "the queues were never made";
      hostpeer::HostCommand test;
      test.data = "ping";
      int64_t mtype = peer_->Send(test);
      auto request = TakeFromQueue(VMCOMM_KEY_HOST_REQUEST, mtype, Ms(2000));
      ASSERT_TRUE(request) << "the host's request reached the guest";
      request->isRequest = 0;  // answered as the command daemon answers
      request->isSuccess = 1;
      ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_TO_HOST, &*request), 0);
      EXPECT_TRUE(peer_->WaitAnswer(mtype, Ms(2000))) << "the answer reached the host";
    }
    EXPECT_EQ(daemon_->Stop(SIGTERM), 255) << "the stop sequence ran";
    auto last = peer_->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(2000));
    ASSERT_TRUE(last);
    EXPECT_EQ(Text(*last), c.lastWords);
    testbed::RemoveQueuesMadeBy(testbed::kNobody);
  }
}

TEST_F(Bridge, RoutesHostFramesByTheRequestFlag) {
  Start();
  VMCommMessage request = Frame(501, 2, CMD_GUEST_GET_UPTIME);  // any non-zero flag is a request
  peer_->SendFrame(request);
  auto got = TakeFromQueue(VMCOMM_KEY_HOST_REQUEST, 501, Ms(2000));
  ASSERT_TRUE(got);
  EXPECT_EQ(memcmp(&*got, &request, sizeof request), 0);

  VMCommMessage response = Frame(502, 0, CMD_HOST_GET_UUID);
  peer_->SendFrame(response, 2000, Ms(50));  // 2000 bytes, then 2096 bytes 50 ms later
  got = TakeFromQueue(VMCOMM_KEY_HOST_RESPONSE, 502, Ms(2000));
  ASSERT_TRUE(got);
  EXPECT_EQ(memcmp(&*got, &response, sizeof response), 0);

  testbed::LogCursor log;
  peer_->SendFrame(Frame(0, 0, CMD_HOST_GET_UUID));
  EXPECT_EQ(log.TextsOf("morvend", 1), std::vector<std::string>{"Failed to send message"});
  // Framing survived: the next frame still arrives whole.
  peer_->SendFrame(Frame(503, 1, CMD_GUEST_TEST));
  EXPECT_TRUE(TakeFromQueue(VMCOMM_KEY_HOST_REQUEST, 503, Ms(2000)));
}

TEST_F(Bridge, GuestRequestIsAnsweredByTheHost) {
  Start();
  peer_->SetReply(CMD_HOST_GET_UUID, hostpeer::TextReply("uuid-1234"));
  ServeInBackground();
  int status = -1;
  void* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_UUID, 1, nullptr, 0, &data, &len, 1,
                               3000000),
            0);
  EXPECT_EQ(status, VMCOMM_ERR_NONE);
  ASSERT_EQ(len, 10u);
  EXPECT_STREQ(static_cast<char*>(data), "uuid-1234");
  free(data);
}

TEST_F(Bridge, LateAnswerIsSweptFromTheResponseQueue) {
  Start();
  hostpeer::Reply silent;
  silent.silent = true;
  peer_->SetReply(CMD_HOST_GET_CLUSTER_ID, silent);
  ServeInBackground();
  int status = -1;
  void* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_CLUSTER_ID, 1, nullptr, 0, &data, &len, 1,
                               300000),
            -1);
  EXPECT_EQ(status, VMCOMM_ERR_TIMEOUT);
  std::string record = testbed::ReadFile(VMCOMM_EXPIRED_FILE);
  long id = std::stol(record);
  EXPECT_EQ(record, std::to_string(id) + " 6 0\n");

  peer_->SendFrame(Frame(id, 0, CMD_HOST_GET_CLUSTER_ID));  // the answer, too late
  for (int i = 0; i < 100 && !testbed::ReadFile(VMCOMM_EXPIRED_FILE).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testbed::ReadFile(VMCOMM_EXPIRED_FILE), "");
  VMCommMessage left;
  EXPECT_LT(VMCommReceiveMsgFromQueue(VMCOMM_KEY_HOST_RESPONSE, &left, id, nullptr), 0);
}

TEST_F(Bridge, PortThatTakesNothingAnswersTheRequesterWithAnError) {
  Start();
  FillPort();
  int status = -1;
  void* data = nullptr;
  uint32_t len = 0;
  auto begin = hostpeer::Clock::now();
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_UUID, 1, nullptr, 0, &data, &len, 1,
                               10000000),
            0);
  EXPECT_EQ(status, VMCOMM_ERR_COMM);
  free(data);
  EXPECT_LT(hostpeer::Clock::now() - begin, 8s) << "the error twin comes long before the time-out";
}

TEST_F(Bridge, StopAnnouncesRebootOrStopFromTheRunLevel) {
  struct Case {
    const char* script;
    const char* state;
  } cases[] = {
      {"#!/bin/sh\necho N 6\n", "Guest reboot"},
      {"#!/bin/sh\necho 3 5\n", "Guest stop"},
      {"#!/bin/sh\nexit 1\n", "Guest stop"},
      {"#!/bin/sh\necho unknown\n", "Guest stop"},
  };
  for (const Case& c : cases) {
    WriteScript("/sbin/runlevel", c.script);
    Start();
    ServeInBackground();
    EXPECT_EQ(daemon_->Stop(SIGTERM), 255);
    stopServing_ = true;
    server_.join();
    stopServing_ = false;
    auto state = peer_->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(2000));
    ASSERT_TRUE(state) << c.script;
    EXPECT_EQ(Text(*state), c.state) << c.script;
  }
}

// What the host's end holds, read until it stays quiet for a while.
std::string DrainPort(int fd, Ms quiet) {
  std::string bytes;
  char buf[4096];
  auto last = hostpeer::Clock::now();
  while (hostpeer::Clock::now() - last < quiet) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
      last = hostpeer::Clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return bytes;
}

// The host stops reading in the middle of a frame and is slow to come back:
// the stop waits for it, finishes the frame and only then announces itself,
// so the host never sees a frame written into the middle of another. The
// test reads the port itself, to be sure of a frame cut in the middle.
TEST_F(Bridge, StopFinishesAFrameTheHostIsSlowToTake) {
  Start();
  ASSERT_TRUE(peer_->WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(3000)));
  for (int64_t mtype = 600; mtype < 610; ++mtype) {
    VMCommMessage m = Frame(mtype, 1, CMD_HOST_GUEST_STATE);
    m.needResponse = 0;
    ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_TO_HOST, &m), 0);
  }
  std::this_thread::sleep_for(500ms);  // the port is full
  // Room for a part of a frame only.
  int host = port_->MasterFd();
  std::string stream(1001, '\0');
  ASSERT_EQ(read(host, stream.data(), stream.size()), 1001);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(daemon_->Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(2500ms);  // the host comes back long after the stop
  std::future<std::string> rest = std::async(std::launch::async, DrainPort, host, Ms(1000));
  EXPECT_EQ(daemon_->Stop(SIGTERM, Ms(3000)), 255);
  stream += rest.get();
  ASSERT_EQ(stream.size() % sizeof(VMCommMessage), 0u) << stream.size() << " bytes";
  std::vector<VMCommMessage> frames(stream.size() / sizeof(VMCommMessage));
  memcpy(frames.data(), stream.data(), stream.size());
  ASSERT_GE(frames.size(), 2u);
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].mtype, 600 + static_cast<int64_t>(i)) << hostpeer::Describe(frames[i]);
    EXPECT_EQ(Text(frames[i]), "payload");
  }
  EXPECT_EQ(Text(frames.back()), "Guest stop") << hostpeer::Describe(frames.back());
}

// True once pid sits in a select with a read set: the bridge's wait for the
// host to speak, not its wait for the port to take a frame.
bool WaitsToRead(pid_t pid, Ms wait) {
  auto deadline = hostpeer::Clock::now() + wait;
  do {
    std::istringstream call(testbed::ReadFile("/proc/" + std::to_string(pid) + "/syscall"));
    std::string number, nfds, readSet;
    call >> number >> nfds >> readSet;
    if ((number == std::to_string(SYS_select) || number == std::to_string(SYS_pselect6)) &&
        readSet != "0x0") {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  } while (hostpeer::Clock::now() < deadline);
  return false;
}

// A frame taken from key 2 that could not start to go out when the stop
// came is answered with its error twin, not dropped.
TEST_F(Bridge, StopAnswersTheFrameInHandThatNeverWentOut) {
  Start();
  ASSERT_TRUE(peer_->WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(3000)));
  FillPort();
  int status = -1;
  std::future<int> result = std::async(std::launch::async, [&status] {
    return VMCommGuestCommand(&status, CMD_HOST_GET_UUID, 1, nullptr, 0, nullptr, nullptr, 1,
                              5000000);
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(testbed::QueueDepth(VMCOMM_KEY_TO_HOST), 0) << "the bridge holds the request";
  // The stop comes while the bridge waits for the host, between two
  // attempts to write the frame.
  ASSERT_TRUE(WaitsToRead(daemon_->Pid(), Ms(1000)));
  EXPECT_EQ(daemon_->Stop(SIGTERM), 255);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(status, VMCOMM_ERR_COMM) << "answered at the stop, not timed out";
}

TEST_F(Bridge, HostGoneIsIdleNotABusyLoop) {
  Start();
  peer_->WriteRaw(std::string(2000, 'x'));  // half a frame, then the host leaves
  std::this_thread::sleep_for(200ms);
  testbed::LogCursor log;
  peer_.reset();
  close(port_->MasterFd());
  long before = daemon_->CpuTicks();
  std::this_thread::sleep_for(1000ms);
  long used = daemon_->CpuTicks() - before;
  EXPECT_LE(used, 10) << "clock ticks of CPU in one idle second";
  auto lines = log.TextsOf("morvend", 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Host left in the middle of a frame, 2000 bytes dropped");
}

TEST_F(Bridge, SecondInstanceLeavesThePortToTheFirst) {
  Start();
  testbed::LogCursor log;
  testbed::Daemon second(MORVEND_PATH, "/tmp/never-written.pid", Ms(300));
  EXPECT_EQ(second.Pid(), 0);
  auto lines = log.TextsOf("vmcomm_mgr", 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Another process is running");
  // The first one still serves.
  peer_->SendFrame(Frame(777, 1, CMD_GUEST_TEST));
  EXPECT_TRUE(TakeFromQueue(VMCOMM_KEY_HOST_REQUEST, 777, Ms(2000)));
}

}  // namespace
