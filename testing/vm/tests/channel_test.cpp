// The bridge and command daemons in a real guest, started as the system
// starts them, with the host peer at QEMU's end of the virtio-serial port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostpeer/host_peer.h"
#include "vm/guest.h"
#include "vmcomm.h"

namespace {

using hostpeer::HostCommand;
using vm::Ms;

constexpr const char* kVersionFile =
    "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"64570\"\nsmallfixnumber=\"3\"\n";
constexpr const char* kVersionText = "ZEM 7.2-64570 Update 3";

// Sourced by the guest's init. Both daemons reset the channel's queues when
// they start, so the bridge, which opens the port to the host, starts only
// once the command daemon's queues are there: a request taken in before
// that reset would be lost.
constexpr const char* kBootScript = R"sh(
hostname zemguest
ip link set lo up
syslogd -O /dev/console
# A sanitizer build reports through the system log: a detached daemon's
# standard error leads nowhere.
export ASAN_OPTIONS=log_to_syslog=1 UBSAN_OPTIONS=log_to_syslog=1:print_stacktrace=1
/usr/sbin/tessard
for i in $(seq 100); do
  [ "$(wc -l < /proc/sysvipc/msg)" -ge 4 ] && break
  sleep 0.1
done
/usr/sbin/morvend
# utime + stime of a daemon, in clock ticks
ticks() { set -- $(cut -d' ' -f14,15 "/proc/$(cat "/var/run/$1.pid")/stat"); echo $(($1 + $2)); }
cpu() { echo "guest: cpu $(cut -d' ' -f1 /proc/uptime) $(ticks morvend) $(ticks tessard)"; }
)sh";

void Furnish(vm::Guest& guest) {
  guest.AddFile(MORVEND_PATH, "/usr/sbin/morvend");
  guest.AddFile(TESSARD_PATH, "/usr/sbin/tessard");
  guest.AddFile(UUID_PROBE_PATH, "/usr/bin/uuid-probe");
  guest.AddText("/etc.defaults/VERSION", kVersionFile);
  // Not rebooting: the bridge says "Guest stop" when it is told to end.
  guest.AddText("/sbin/runlevel", "#!/bin/sh\necho N 3\n", 0755);
  guest.AddText("/etc/guest.sh", kBootScript);
  // The file system freeze stops and starts the log service through this
  // tool; here it only notes each call.
  guest.AddText("/usr/zarn/sbin/zarnservicectl",
                "#!/bin/sh\nprintf '%s %s;' \"$1\" \"$2\" >> /run/services\n", 0755);
  guest.AddFile("/usr/sbin/mke2fs", "/sbin/mkfs.ext4");
}

// The first len bytes of the data area, bounded by its size.
std::string Data(const VMCommMessage& frame, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(frame.dataBuf),
                     std::min<size_t>(len, sizeof frame.dataBuf));
}

// The reply as the daemons send texts: the NUL counted in the length.
std::string Text(const VMCommMessage& frame) {
  std::string text = Data(frame, frame.dataOutLen);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// What an announcement says, with the NUL its length counts.
std::string Announced(const VMCommMessage& frame) { return Data(frame, frame.dataInLen); }
std::string WithNul(const char* text) { return std::string(text, strlen(text) + 1); }

// What the guest showed, when a test failed; a sanitizer's report fails it.
void Review(const vm::Guest& guest) {
  std::string console = guest.Console();
  EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << "a daemon's sanitizer report";
  if (::testing::Test::HasFailure()) std::cerr << "---- guest console ----\n" << console;
}

// A booted guest with the host peer serving its port in the background.
struct Host {
  vm::Guest guest;
  int fd = -1;
  std::unique_ptr<hostpeer::HostPeer> peer;
  std::atomic<bool> stop{false};
  std::thread serving;

  bool Connect() {
    fd = guest.ConnectPort(Ms(10000));
    if (fd < 0) return false;
    peer = std::make_unique<hostpeer::HostPeer>(hostpeer::PortLink(fd));
    serving = std::thread([this] { peer->ServeUntil(stop); });
    return true;
  }
  // The host closes its end of the socket, as a hypervisor's client does.
  void Disconnect() {
    stop = true;
    if (serving.joinable()) serving.join();
    peer.reset();
    if (fd >= 0) close(fd);
    fd = -1;
    stop = false;
  }
  std::optional<VMCommMessage> Ask(const HostCommand& cmd, Ms timeout = Ms(10000)) {
    return peer->WaitAnswer(peer->Send(cmd), timeout);
  }
  ~Host() { Disconnect(); }
};

HostCommand Command(uint32_t command, std::string data = "ping", uint32_t version = 1) {
  HostCommand cmd;
  cmd.command = command;
  cmd.version = version;
  cmd.data = std::move(data);
  return cmd;
}

// One guest for the requests, from its start announcements to its stop; the
// tests run in the order written.
class VmChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new Host;
    Furnish(host_->guest);
    // A line typed before the guest's shell reads is lost, so every test
    // starts with the shell ready.
    booted_ = host_->guest.Boot() && host_->Connect() &&
              host_->guest.WaitLine("guest: ready", Ms(60000));
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(booted_) << host_->guest.Error(); }
  void TearDown() override { Review(host_->guest); }
  static Host* host_;
  static bool booted_;
};
Host* VmChannel::host_ = nullptr;
bool VmChannel::booted_ = false;

TEST_F(VmChannel, AnnouncesStartThenVersion) {
  auto state = host_->peer->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(60000));
  ASSERT_TRUE(state);
  EXPECT_EQ(Announced(*state), WithNul("Guest start"));
  EXPECT_EQ(state->cmdVersion, 2u);
  EXPECT_EQ(state->mtype, 1);
  auto version = host_->peer->WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(10000));
  ASSERT_TRUE(version);
  EXPECT_EQ(Announced(*version), WithNul(kVersionText));
  std::vector<VMCommMessage> all = host_->peer->Announcements();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].command, static_cast<uint32_t>(CMD_HOST_GUEST_STATE));
  EXPECT_EQ(all[1].command, static_cast<uint32_t>(CMD_HOST_GUEST_VERSION));
}

TEST_F(VmChannel, AnswersHostCommands) {
  struct Case {
    const char* what;
    HostCommand cmd;
    int32_t errCode;
    const char* reply;  // a regular expression for the whole reply text
  };
  const Case cases[] = {
      {"test", Command(CMD_GUEST_TEST), VMCOMM_ERR_NONE, "Test completed from \\[zemguest\\]\n"},
      {"uptime", Command(CMD_GUEST_GET_UPTIME), VMCOMM_ERR_NONE,
       "\\{\"data\":\\{\"uptime\":[0-9]+\\},\"success\":true\\}"},
      {"addresses", Command(CMD_GUEST_GET_IP, "list"), VMCOMM_ERR_NONE,
       "\\{\"data\":\\[\\{\"name\":\"lo\",\"ip\":\"127\\.0\\.0\\.1\"\\},"
       "\\{\"name\":\"lo\",\"ipv6\":\"::1\"\\}\\],\"success\":true\\}"},
      {"firmware", Command(CMD_GUEST_GET_FIRMWARE_VERSION), VMCOMM_ERR_NONE, kVersionText},
      {"empty slot", Command(7), VMCOMM_ERR_UNKNOWN_COMMAND, ""},
      {"past the table", Command(CMD_GUEST_MAX), VMCOMM_ERR_UNKNOWN_COMMAND, ""},
      {"version 2", Command(CMD_GUEST_GET_UPTIME, "ping", 2), VMCOMM_ERR_BAD_VERSION, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = host_->Ask(c.cmd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->errCode, c.errCode);
    EXPECT_EQ(answer->isRequest, 0u);
    EXPECT_EQ(answer->isSuccess, c.errCode == VMCOMM_ERR_NONE ? 1u : 0u);
    EXPECT_EQ(answer->command, c.cmd.command);
    EXPECT_TRUE(std::regex_match(Text(*answer), std::regex(c.reply))) << Text(*answer);
    if (c.errCode != VMCOMM_ERR_NONE) {  // a refused request comes back as it was sent
      EXPECT_EQ(Data(*answer, answer->dataInLen), c.cmd.data);
    }
  }
}

TEST_F(VmChannel, RoundTripOneAtATime) {
  constexpr int kRounds = 10;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(host_->Ask(Command(CMD_GUEST_TEST))) << i;
  auto each = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start) / kRounds;
  std::cout << "host request round trip through the guest: " << each.count() << " ms\n";
}

TEST_F(VmChannel, BurstIsAnsweredEachByItsOwnMtype) {
  const uint32_t kinds[] = {CMD_GUEST_TEST, CMD_GUEST_GET_UPTIME, CMD_GUEST_GET_FIRMWARE_VERSION};
  std::vector<std::pair<int64_t, uint32_t>> sent;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    uint32_t command = kinds[i % 3];
    sent.emplace_back(host_->peer->Send(Command(command)), command);
  }
  for (const auto& [mtype, command] : sent) {
    auto answer = host_->peer->WaitAnswer(mtype, Ms(30000));
    ASSERT_TRUE(answer) << "no answer for mtype " << mtype;
    EXPECT_EQ(answer->command, command) << mtype;
    EXPECT_EQ(answer->errCode, VMCOMM_ERR_NONE) << mtype;
    if (command == CMD_GUEST_GET_FIRMWARE_VERSION) {
      EXPECT_EQ(Text(*answer), kVersionText);
    }
  }
  std::cout << "burst of 20 answered in "
            << std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
}

TEST_F(VmChannel, GuestRequestIsAnsweredByTheHost) {
  const std::string uuid = "4c4c4544-0042-3510-8052-b4c04f4e3732";
  host_->peer->SetReply(CMD_HOST_GET_UUID, hostpeer::TextReply(uuid));
  host_->guest.Type("/usr/bin/uuid-probe");
  EXPECT_EQ(host_->guest.WaitLine("guest: uuid ", Ms(20000)), uuid);
  auto request = host_->peer->WaitRequest(CMD_HOST_GET_UUID, Ms(1000));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->needResponse, 1u);
  EXPECT_EQ(request->cmdVersion, 1u);
  EXPECT_GE(request->mtype, 1);
}

// The mount points of the command daemon's console lines "<what> filesystem".
std::vector<std::string> Logged(const vm::Guest& guest, const std::string& what) {
  static const std::regex line(" guest_fs_freeze:[0-9]+ (\\w+) filesystem (\\S+)");
  std::string console = guest.Console();
  std::vector<std::string> paths;
  for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
    if ((*it)[1] == what) paths.push_back((*it)[2]);
  }
  return paths;
}

// Everything else in the guest lives in memory and cannot be frozen, so the
// ext4 image on a loop device is the one file system a freeze takes.
TEST_F(VmChannel, FreezeHoldsWritesToAnExt4ImageUntilTheThaw) {
  vm::Guest& guest = host_->guest;
  guest.Type("dd if=/dev/zero of=/tmp/fs.img bs=1M count=8 2>/dev/null && "
             "mkfs.ext4 -q -F /tmp/fs.img && mkdir -p /mnt/fs && "
             "mount -t ext4 -o loop /tmp/fs.img /mnt/fs; echo \"guest: mounted $?\"");
  ASSERT_EQ(guest.WaitLine("guest: mounted ", Ms(60000)), "0");
  const std::string reason = "{\"freeze_reason\": 9}";
  auto answer = host_->Ask(Command(CMD_GUEST_FS_FREEZE, reason), Ms(30000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->isSuccess, 1u);
  EXPECT_EQ(Text(*answer), "{ \"success\": true }");

  guest.Type("(echo guest: writing; echo kept > /mnt/fs/data; "
             "echo \"guest: written $(cat /mnt/fs/data)\") &");
  ASSERT_TRUE(guest.WaitLine("guest: writing", Ms(10000)));
  // The daemon wrote its lines to this console before it answered.
  EXPECT_EQ(Logged(guest, "Freezed"), std::vector<std::string>{"/mnt/fs"});
  EXPECT_FALSE(guest.WaitLine("guest: written ", Ms(2000))) << "the write went through";

  answer = host_->Ask(Command(CMD_GUEST_FS_THAW, reason), Ms(30000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(Text(*answer), "{ \"success\": true }");
  EXPECT_EQ(guest.WaitLine("guest: written ", Ms(10000)), "kept");
  guest.Type("echo \"guest: services $(cat /run/services)\"");
  EXPECT_EQ(guest.WaitLine("guest: services ", Ms(10000)), "--stop syslog-ng;--start syslog-ng;");
  EXPECT_EQ(Logged(guest, "Unfreezed"), std::vector<std::string>{"/mnt/fs"});
}

TEST_F(VmChannel, SigtermToTheBridgeSaysGuestStop) {
  host_->guest.Type("kill -TERM $(cat /var/run/morvend.pid)");
  auto state = host_->peer->WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(10000));
  ASSERT_TRUE(state);
  EXPECT_EQ(Announced(*state), WithNul("Guest stop"));
  // Init reaps no orphans, so the bridge's end shows as a zombie. What it
  // logs on its way out (a leak report) reaches the console a moment later.
  host_->guest.Type(
      "p=$(cat /var/run/morvend.pid); "
      "until grep -qs '^State:.Z' /proc/$p/status || [ ! -e /proc/$p ]; do sleep 0.1; done; "
      "sleep 1; echo guest: bridge ended");
  EXPECT_TRUE(host_->guest.WaitLine("guest: bridge ended", Ms(20000)));
  EXPECT_TRUE(host_->guest.Shutdown(Ms(30000)));
}

struct Cpu {
  double uptime = 0;  // seconds
  long morvend = 0;   // clock ticks, a hundredth of a second each
  long tessard = 0;
};

std::optional<Cpu> ReadCpu(vm::Guest& guest) {
  guest.Type("cpu");
  auto line = guest.WaitLine("guest: cpu ", Ms(10000));
  Cpu cpu;
  if (!line || !(std::istringstream(*line) >> cpu.uptime >> cpu.morvend >> cpu.tessard))
    return std::nullopt;
  return cpu;
}

// With nobody at the socket the port reads 0 bytes at once; the daemons must
// still sleep between their passes, and serve the host once it comes.
TEST(VmHostAbsent, DaemonsIdleThenServeTheHostThatComes) {
  Host host;
  Furnish(host.guest);
  ASSERT_TRUE(host.guest.Boot()) << host.guest.Error();
  ASSERT_TRUE(host.guest.WaitLine("guest: ready", Ms(60000))) << host.guest.Console();
  auto before = ReadCpu(host.guest);
  std::this_thread::sleep_for(Ms(4000));
  auto after = ReadCpu(host.guest);
  ASSERT_TRUE(before && after) << host.guest.Console();
  double elapsedTicks = (after->uptime - before->uptime) * 100;
  ASSERT_GT(elapsedTicks, 300);
  EXPECT_LT(after->morvend - before->morvend, elapsedTicks / 10) << "the bridge spins";
  EXPECT_LT(after->tessard - before->tessard, elapsedTicks / 10) << "the command daemon spins";

  ASSERT_TRUE(host.Connect());
  auto answer = host.Ask(Command(CMD_GUEST_TEST));
  ASSERT_TRUE(answer) << host.guest.Console();
  EXPECT_EQ(Text(*answer), "Test completed from [zemguest]\n");
  Review(host.guest);
}

// The host leaves with a frame half written and comes back: the half it
// wrote must not be joined to the first frame of its new session.
TEST(VmHostReopens, HalfAFrameFromTheLastSessionIsDropped) {
  std::atomic<int> strayAnswers{0};  // outlives the host's serving thread
  Host host;
  Furnish(host.guest);
  ASSERT_TRUE(host.guest.Boot() && host.Connect()) << host.guest.Error();
  ASSERT_TRUE(host.guest.WaitLine("guest: ready", Ms(60000))) << host.guest.Console();
  ASSERT_TRUE(host.Ask(Command(CMD_GUEST_TEST)));

  VMCommMessage torn;
  memset(&torn, 0, sizeof torn);
  torn.mtype = 777;
  torn.isRequest = 1;
  torn.needResponse = 1;
  torn.command = CMD_GUEST_TEST;
  torn.cmdVersion = 1;
  host.peer->WriteRaw(std::string(reinterpret_cast<const char*>(&torn), 2000));
  host.Disconnect();
  // Long enough for the guest to see the hang-up before the host is back.
  std::this_thread::sleep_for(Ms(1500));

  ASSERT_TRUE(host.Connect());
  host.peer->SetObserver([&](const char* kind, const VMCommMessage& frame) {
    if (strcmp(kind, "answer") == 0 && frame.mtype == torn.mtype) ++strayAnswers;
  });
  for (int i = 0; i < 3; ++i) {
    auto answer = host.Ask(Command(CMD_GUEST_TEST));
    ASSERT_TRUE(answer) << i << "\n" << host.guest.Console();
    EXPECT_EQ(Text(*answer), "Test completed from [zemguest]\n");
  }
  host.guest.Type("awk 'NR > 1 { n += $5 } END { print \"guest: queued \" n + 0 }' /proc/sysvipc/msg");
  EXPECT_EQ(host.guest.WaitLine("guest: queued ", Ms(10000)), "0");
  EXPECT_EQ(strayAnswers, 0);
  std::string console = host.guest.Console();
  EXPECT_NE(console.find("Host left in the middle of a frame, 2000 bytes dropped"),
            std::string::npos);
  EXPECT_EQ(console.find("Failed to send message"), std::string::npos);
  Review(host.guest);
}

}  // namespace
