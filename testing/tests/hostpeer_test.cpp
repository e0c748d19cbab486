// The fake port and the host peer over it: what the guest writes on
// "/dev/vport0p1" reaches the peer as whole frames and the other way round,
// byte for byte, however the stream cuts them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "hostpeer/host_peer.h"
#include "testbed/channel.h"
#include "testbed/fake_port.h"

namespace {

using hostpeer::Ms;

// Returns the whole file, or "" when it cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A frame whose data holds every byte value, the ones a terminal would eat
// or translate (CR, LF, ^C, ^S, ^Q, DEL, 0xff) included.
VMCommMessage Frame(int64_t mtype, uint32_t isRequest, uint32_t needResponse, uint32_t command) {
  VMCommMessage f;
  memset(&f, 0, sizeof f);
  f.mtype = mtype;
  f.isRequest = isRequest;
  f.needResponse = needResponse;
  f.command = command;
  f.cmdVersion = 1;
  // Byte i is 255 - i % 256, so every run of 256 bytes holds each value once, from 255 down to 0.
  for (size_t i = 0; i < sizeof f.dataBuf; ++i) f.dataBuf[i] = static_cast<uint8_t>(255 - i % 256);
  f.dataInLen = sizeof f.dataBuf;
  return f;
}

// The guest's end, opened as the bridge daemon opens it.
struct Guest {
  // Opened on construction; fd is -1 when the node is missing. Because the fd is non-blocking,
  // Read relies on poll and Write loops over partial writes. O_NOCTTY keeps the pty slave from
  // becoming the controlling terminal.
  int fd = open("/dev/vport0p1", O_RDWR | O_NONBLOCK | O_NOCTTY);
  ~Guest() {
    if (fd >= 0) close(fd);
  }
  // Writes bytes [from, to) of the frame. A failed ASSERT here returns only from Write, and the
  // test goes on.
  void Write(const VMCommMessage& f, size_t from, size_t to) const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&f);
    while (from < to) {
      ssize_t n = write(fd, p + from, to - from);
      ASSERT_GT(n, 0) << strerror(errno);
      from += static_cast<size_t>(n);
    }
  }
  // Whole frame within the time, else false.
  bool Read(VMCommMessage* out, Ms timeout) const {
    uint8_t* p = reinterpret_cast<uint8_t*>(out);
    size_t have = 0;
    auto end = hostpeer::Clock::now() + timeout;
    while (have < sizeof *out) {
      // The time left is recomputed every round, so all partial reads share one deadline.
      auto left = std::chrono::duration_cast<Ms>(end - hostpeer::Clock::now()).count();
      struct pollfd pfd = {fd, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = read(fd, p + have, sizeof *out - have);
      // A read of 0 or -1 (EAGAIN) just goes back to poll.
      if (n > 0) have += static_cast<size_t>(n);
    }
    return true;
  }
};

// Serves in the background for the length of a test.
struct Serving {
  hostpeer::HostPeer& peer;
  std::atomic<bool> stop{false};
  // This initializer runs after peer and stop, by declaration order, so the thread sees both set.
  std::thread thread{[this] { peer.ServeUntil(stop); }};
  ~Serving() {
    stop = true;
    thread.join();
  }
};

TEST(FakePort, LaysRawPortsThatTheScanFinds) {
  // The default constructor lays vport0p1 named vchannel, and the second port is given its own
  // names.
  testbed::FakePort first, second("vport0p2", "vchannel1");
  EXPECT_EQ(ReadFile("/sys/class/virtio-ports/vport0p1/name"), "vchannel\n");
  EXPECT_EQ(ReadFile("/sys/class/virtio-ports/vport0p2/name"), "vchannel1\n");

  Guest guest;
  ASSERT_GE(guest.fd, 0) << strerror(errno);
  struct stat dev, slave;
  ASSERT_EQ(fstat(guest.fd, &dev), 0);
  ASSERT_EQ(stat(first.SlavePath().c_str(), &slave), 0);
  // Equal device numbers show that the node the guest opens is the first port's pty slave.
  EXPECT_EQ(dev.st_rdev, slave.st_rdev) << "the device is the first port's slave";
  struct termios tio;
  ASSERT_EQ(tcgetattr(guest.fd, &tio), 0);
  // These checks mean raw mode: no echo, line editing or signal keys; no CR translation, flow
  // control or stripping; no output processing; 8-bit characters.
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

TEST(FakePort, MasterSurvivesTheGuestClosingItsEnd) {
  testbed::FakePort port;
  hostpeer::HostPeer peer(hostpeer::PortLink(port.MasterFd()));
  { Guest restarted; }
  struct pollfd pfd = {port.MasterFd(), POLLIN, 0};
  // A result of 0 means no event within 50 ms, so the master shows no POLLHUP.
  EXPECT_EQ(poll(&pfd, 1, 50), 0) << "no hang-up while the daemon is away (revents "
                                  << pfd.revents << ")";
  Guest guest;
  guest.Write(Frame(1, 1, 0, CMD_HOST_GUEST_STATE), 0, VMCOMM_MSG_SIZE);
  EXPECT_TRUE(peer.WaitAnnouncement(CMD_HOST_GUEST_STATE, Ms(1000)));
}

struct Cut {
  const char* name;
  // The byte offset at which a frame is cut in two.
  size_t at;  // 0: whole
  friend void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }
};

class FramesOverThePty : public ::testing::TestWithParam<Cut> {};

TEST_P(FramesOverThePty, ArriveWholeAndUnchangedBothWays) {
  testbed::FakePort port;
  hostpeer::HostPeer peer(hostpeer::PortLink(port.MasterFd()));
  Guest guest;
  const size_t at = GetParam().at;

  VMCommMessage up = Frame(1, 1, 0, CMD_HOST_GUEST_VERSION);
  if (at == 0) {
    guest.Write(up, 0, VMCOMM_MSG_SIZE);
  } else {
    guest.Write(up, 0, at);
    // Processes what has arrived for 50 ms. A frame cut at 2000 must not yet be announced.
    peer.Pump(Ms(50));
    EXPECT_TRUE(peer.Announcements().empty()) << "half a frame is no frame";
    guest.Write(up, at, VMCOMM_MSG_SIZE);
  }
  auto got = peer.WaitAnnouncement(CMD_HOST_GUEST_VERSION, Ms(1000));
  ASSERT_TRUE(got);
  EXPECT_EQ(memcmp(&*got, &up, sizeof up), 0);

  VMCommMessage down = Frame(77, 1, 1, CMD_GUEST_GET_UPTIME);
  auto start = hostpeer::Clock::now();
  // Sends the frame cut at at with a 50 ms pause between the pieces; at 0 sends it whole.
  peer.SendFrame(down, at, Ms(50));
  VMCommMessage read;
  ASSERT_TRUE(guest.Read(&read, Ms(1000)));
  EXPECT_EQ(memcmp(&read, &down, sizeof read), 0);
  if (at != 0) {
    EXPECT_GE(hostpeer::Clock::now() - start, Ms(50)) << "the pause is kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, FramesOverThePty,
                         ::testing::Values(Cut{"Whole", 0}, Cut{"InPieces", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  hostpeer::Reply reply;
  bool answered;
  uint32_t dataOutLen;
  Ms atLeast;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

// Takes a copy, applies a captureless lambda to it and returns it, so each case can change one
// field inline.
hostpeer::Reply With(hostpeer::Reply r, void (*change)(hostpeer::Reply&)) {
  change(r);
  return r;
}

class GuestRequests : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GuestRequests, AreAnsweredAsConfigured) {
  const FaultCase& c = GetParam();
  testbed::FakePort port;
  hostpeer::HostPeer peer(hostpeer::PortLink(port.MasterFd()));
  peer.SetReply(CMD_HOST_GET_SERIAL_NUMBER, c.reply);
  Serving serving{peer};
  Guest guest;

  VMCommMessage request = Frame(4242, 1, 1, CMD_HOST_GET_SERIAL_NUMBER);
  auto start = hostpeer::Clock::now();
  guest.Write(request, 0, VMCOMM_MSG_SIZE);
  VMCommMessage answer;
  // Waits for the case's minimum delay plus 400 ms. The Silent case expects nothing within 500 ms.
  bool got = guest.Read(&answer, c.atLeast + Ms(400));
  ASSERT_EQ(got, c.answered);
  ASSERT_EQ(peer.Requests().size(), 1u) << "every request is recorded";
  if (!got) return;
  EXPECT_GE(hostpeer::Clock::now() - start, c.atLeast);
  EXPECT_EQ(answer.mtype, 4242);
  EXPECT_EQ(answer.isRequest, 0u);
  EXPECT_EQ(answer.errCode, c.reply.errCode);
  EXPECT_EQ(answer.dataOutLen, c.dataOutLen);
  // Seven bytes are compared: "SN1234" and its NUL.
  EXPECT_EQ(memcmp(answer.dataBuf, "SN1234", 7), 0);
  // Byte 7 keeps the request's value, so the reply wrote only its own bytes over the request.
  EXPECT_EQ(answer.dataBuf[7], request.dataBuf[7]) << "answered in place";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GuestRequests,
    ::testing::Values(
        FaultCase{"Plain", hostpeer::TextReply("SN1234"), true, 7, Ms(0)},
        FaultCase{"ErrCode", hostpeer::TextReply("SN1234", VMCOMM_ERR_FAILED), true, 7, Ms(0)},
        FaultCase{"WrongLength",
                  With(hostpeer::TextReply("SN1234"), [](hostpeer::Reply& r) { r.dataOutLen = 5000; }),
                  true, 5000, Ms(0)},
        FaultCase{"Delayed",
                  With(hostpeer::TextReply("SN1234"), [](hostpeer::Reply& r) { r.delay = Ms(150); }),
                  true, 7, Ms(150)},
        FaultCase{"InTwoPieces",
                  With(hostpeer::TextReply("SN1234"),
                       [](hostpeer::Reply& r) {
                         // Cut at 2000 with a 100 ms pause, so the answer arrives no sooner than
                         // 100 ms.
                         r.splitAt = 2000;
                         r.splitPause = Ms(100);
                       }),
                  true, 7, Ms(100)},
        FaultCase{"Silent",
                  With(hostpeer::TextReply("SN1234"), [](hostpeer::Reply& r) { r.silent = true; }),
                  false, 0, Ms(100)}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool as a script would while `guest` plays the guest's side.
template <typename Guest>
ToolRun RunTool(std::vector<const char*> args, Guest guest) {
  // Forks the tool with stdout on a pipe and argv[0] "hostpeer" in front of the arguments. It runs
  // guest in this process while the tool runs, then waits for the tool and collects its output.
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  args.insert(args.begin(), "hostpeer");
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(HOSTPEER_PATH, const_cast<char* const*>(args.data()));
    _exit(127);
  }
  close(out[1]);
  // Runs while the tool runs, so guest plays the other side of whatever the tool is waiting for.
  guest();
  ToolRun run{-1, ""};
  EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  return run;
}

// The bridge's place on the queues, one configured reply, every frame shown.
TEST(HostPeerTool, ServesTheQueuesAndShowsEachFrame) {
  testbed::PrepareChannelFiles();
  // Asks the tool for a reply of "SN1234" with error code 1 to command 5.
  ToolRun run = RunTool({"--queue", "--reply", "5=SN1234", "--err", "5=1", "--serve", "600"}, [] {
    int toHost = msgget(ftok(VMCOMM_KEY_FILE, VMCOMM_KEY_TO_HOST), IPC_CREAT | 0600);
    int responses = msgget(ftok(VMCOMM_KEY_FILE, VMCOMM_KEY_HOST_RESPONSE), IPC_CREAT | 0600);
    VMCommMessage request = Frame(31, 1, 1, CMD_HOST_GET_SERIAL_NUMBER);
    request.dataInLen = 0;
    ASSERT_EQ(msgsnd(toHost, &request, VMCOMM_MSG_BODY_SIZE, 0), 0);
    VMCommMessage answer;
    // Message type 31 selects only the answer that carries the request's mtype.
    ASSERT_GE(msgrcv(responses, &answer, VMCOMM_MSG_BODY_SIZE, 31, 0), 0);
    EXPECT_EQ(answer.errCode, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer.dataBuf), "SN1234");
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "ready         queues\n"
            "guest-request mtype=31 cmd=5 ver=1 need=1 in=0 data=\"\"\n"
            "reply         mtype=31 cmd=5 ver=1 err=1 success=0 out=7 data=\"SN1234\"\n");
}

// The demo's way: lay the port, wait for the guest's start, send a host
// request and show its answer.
TEST(HostPeerTool, PlaysTheHostOnTheFakePort) {
  ToolRun run = RunTool({"--port", "--await", "3", "--send", "0,1,hello", "--timeout", "2000"}, [] {
    struct stat st;
    // Waits up to 200 × 10 ms for the tool to lay the port's sysfs entry.
    for (int i = 0; i < 200 && stat("/sys/class/virtio-ports/vport0p1/name", &st) != 0; ++i) {
      usleep(10000);
    }
    Guest guest;
    ASSERT_GE(guest.fd, 0) << strerror(errno);
    VMCommMessage start = Frame(1, 1, 0, CMD_HOST_GUEST_STATE);
    start.cmdVersion = 2;
    // sizeof on the literal counts its NUL, which gives 12 and matches "in=12" below.
    start.dataInLen = sizeof "Guest start";
    memcpy(start.dataBuf, "Guest start", sizeof "Guest start");
    guest.Write(start, 0, VMCOMM_MSG_SIZE);
    VMCommMessage request;
    ASSERT_TRUE(guest.Read(&request, Ms(2000)));
    EXPECT_STREQ(reinterpret_cast<const char*>(request.dataBuf), "hello");
    request.isRequest = 0;
    request.isSuccess = 1;
    request.dataOutLen = 3;
    memcpy(request.dataBuf, "ok", 3);
    guest.Write(request, 0, VMCOMM_MSG_SIZE);
  });
  EXPECT_EQ(run.status, 0);
  size_t firstLine = run.out.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << run.out;
  // Only the first 38 characters are compared, since the rest of the ready line may vary.
  EXPECT_EQ(run.out.substr(0, 38), "ready         port /dev/vport0p1 on /d") << run.out;
  EXPECT_EQ(run.out.substr(firstLine + 1),
            "announce      mtype=1 cmd=3 ver=2 need=0 in=12 data=\"Guest start\"\n"
            "host-request  mtype=1000 cmd=0 ver=1 need=1 in=6 data=\"hello\"\n"
            "answer        mtype=1000 cmd=0 ver=1 err=0 success=1 out=3 data=\"ok\"\n");
}

}  // namespace
