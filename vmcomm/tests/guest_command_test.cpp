// The command client against the host peer in the bridge's place: requests
// taken from the queue for the host, answers put on the response queue.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "hostpeer/host_peer.h"
#include "testbed/channel.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "vmcomm.h"

// The library's request ids come from rand(); this one, which the library
// binds to, hands out scripted values first so a test can make it draw 0.
namespace {
// Ids that rand() hands out before it falls back to the counter, taken front first; a test fills
// this just before the call that should draw them.
std::deque<int> g_scriptedIds;
int g_nextId = 1000;
}  // namespace
// Pops one scripted id per call, so {0, 4711} yields 0, then 4711, then 1000, 1001 and so on.
extern "C" __attribute__((visibility("default"))) int rand(void) {
  if (g_scriptedIds.empty()) return g_nextId++;
  int id = g_scriptedIds.front();
  g_scriptedIds.pop_front();
  return id;
}

namespace {

using hostpeer::Ms;
// The unit is microseconds: the timeout test passes 3000000 and expects the call to take 3000 to
// 3500 ms.
constexpr uint32_t kWait = 1000000;  // 1 s: far more than one answer takes

std::string Registry() {
  std::ifstream in(VMCOMM_EXPIRED_FILE);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class GuestCommandTest : public ::testing::Test {
 protected:
  // Each of the three queues is cleared and then made anew, so every test starts with empty queues
  // and no records in the registry.
  void SetUp() override {
    unlink(VMCOMM_EXPIRED_FILE);  // an empty registry, as the daemons leave it
    testbed::PrepareChannelFiles();
    for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
      ASSERT_EQ(VMCommMsgClear(key), 0);
      ASSERT_EQ(VMCommInitMsgQueue(key), 0);
    }
  }
  // stop_ is set before the join so ServeUntil can leave its loop; tests that never call Serve
  // have no thread to join.
  void TearDown() override {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
  }
  // The host peer takes the bridge's place, serving in the background.
  void Serve() {
    serving_ = std::thread([this] { peer_.ServeUntil(stop_); });
  }

  hostpeer::HostPeer peer_{hostpeer::QueueLink()};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// One refused call: which pointer arguments are passed, the version and data length, and the log
// line the client must write.
struct BadArgs {
  const char* name;
  bool withStatus;
  int version;
  bool withData;
  uint32_t dataLen;
  bool withOut, withOutLen;
  const char* line;
  friend void PrintTo(const BadArgs& c, std::ostream* os) { *os << c.name; }
};

class GuestCommandArgs : public GuestCommandTest, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(GuestCommandArgs, AreRefusedBeforeAnythingIsSent) {
  const BadArgs& c = GetParam();
  // One byte past the largest data size, so the DataTooLong row can pass VMCOMM_MAX_DATA_SIZE + 1
  // readable bytes; its log line names that length.
  static const uint8_t data[VMCOMM_MAX_DATA_SIZE + 1] = {0};
  void* out = nullptr;
  uint32_t outLen = 0;
  int status = 0;
  testbed::LogCursor log;
  EXPECT_EQ(VMCommGuestCommand(c.withStatus ? &status : nullptr, CMD_HOST_GET_UUID, c.version, c.withData ? data : nullptr,
                               c.dataLen, c.withOut ? &out : nullptr,
                               c.withOutLen ? &outLen : nullptr, 1, kWait),
            -1);
  // With no status pointer the local stays 0; otherwise the client must have written
  // VMCOMM_ERR_INVALID_PARAM into it.
  EXPECT_EQ(status, c.withStatus ? VMCOMM_ERR_INVALID_PARAM : 0);
  EXPECT_EQ(log.TextsOf("guest_command", 1), std::vector<std::string>{c.line});
  // A refusal before sending leaves nothing on the queue for the host and writes no late record.
  EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_TO_HOST), 0);
  EXPECT_EQ(Registry(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuestCommandArgs,
    ::testing::Values(BadArgs{"NoStatus", false, 1, false, 0, true, true, "Invalid parameter"},
                      BadArgs{"VersionZero", true, 0, false, 0, true, true, "Invalid parameter"},
                      BadArgs{"NoDataButLength", true, 1, false, 1, true, true, "Invalid parameter"},
                      BadArgs{"OutWithoutLength", true, 1, false, 0, true, false, "Invalid parameter"},
                      BadArgs{"LengthWithoutOut", true, 1, false, 0, false, true, "Invalid parameter"},
                      BadArgs{"DataTooLong", true, 1, true, VMCOMM_MAX_DATA_SIZE + 1, true, true,
                              "Message too long: 4033"}),
    [](const auto& info) { return std::string(info.param.name); });

// The eighth argument 0 asks for no response: the call returns 0 at once, status keeps its 12345,
// and the frame goes out with needResponse 0.
TEST_F(GuestCommandTest, SendOnlyReturnsAtOnceAndLeavesStatus) {
  Serve();
  int status = 12345;
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_CLUSTER_ID, 1, nullptr, 0, nullptr, nullptr, 0,
                               kWait),
            0);
  EXPECT_EQ(status, 12345);
  auto sent = peer_.WaitAnnouncement(CMD_HOST_GET_CLUSTER_ID, Ms(1000));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->isRequest, 1u);
  EXPECT_EQ(sent->needResponse, 0u);
  EXPECT_EQ(sent->dataInLen, 0u);
  EXPECT_EQ(sent->cmdVersion, 1u);
}

struct ReplyCase {
  const char* name;
  hostpeer::Reply reply;
  std::string request;  // request data the reply is written over
  int result, status;
  uint32_t outLen;
  std::string out;      // what the caller's buffer holds, its added NUL included
  const char* line;     // the client's log line, or nullptr
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

// Raw reply data with no terminator: Bytes("abc") comes back with outLen 3 and the client's added
// NUL after it.
hostpeer::Reply Bytes(std::string data, int32_t errCode = 0) {
  hostpeer::Reply r;
  r.data = std::move(data);
  r.errCode = errCode;
  return r;
}

// Keeps TextReply's data but claims the given length in dataOutLen, so the client's length check
// is tested apart from the data.
hostpeer::Reply LyingLength(uint32_t length) {
  hostpeer::Reply r = hostpeer::TextReply("SN1234");
  r.dataOutLen = length;
  return r;
}

class GuestCommandReplies : public GuestCommandTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GuestCommandReplies, ComeBackAsTheHostSentThem) {
  const ReplyCase& c = GetParam();
  peer_.SetReply(CMD_HOST_GET_SERIAL_NUMBER, c.reply);
  Serve();
  testbed::LogCursor log;
  void* out = nullptr;
  uint32_t outLen = 99;
  int status = -1;
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_SERIAL_NUMBER, 1, c.request.data(),
                               static_cast<uint32_t>(c.request.size()), &out, &outLen, 1, kWait),
            c.result);
  EXPECT_EQ(status, c.status);
  std::vector<std::string> lines = log.TextsOf("guest_command", c.line ? 1 : 0);
  EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  if (c.result == 0) {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outLen, c.outLen);
    EXPECT_EQ(std::string(static_cast<char*>(out), c.out.size()), c.out);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  free(out);
  EXPECT_EQ(Registry(), "") << "an answer that came is no late answer";
}

// TextReply("SN1234") sends 7 bytes, the letters and their NUL, and the client adds one more, so 8
// are checked; TextReply("") gives length 1 and two zero bytes. The NUL after "abc" shows no byte
// of "XXXXXXXX" survives. A claimed 5000 is refused, a claimed VMCOMM_MAX_DATA_SIZE taken.
INSTANTIATE_TEST_SUITE_P(
    Table, GuestCommandReplies,
    ::testing::Values(
        ReplyCase{"Text", hostpeer::TextReply("SN1234"), "", 0, 0, 7, std::string("SN1234\0", 8),
                  nullptr},
        ReplyCase{"ErrCodePassedOn", hostpeer::TextReply("", VMCOMM_ERR_BAD_VERSION), "", 0,
                  VMCOMM_ERR_BAD_VERSION, 1, std::string(2, '\0'), nullptr},
        ReplyCase{"Empty", Bytes(""), "", 0, 0, 0, std::string(1, '\0'), nullptr},
        ReplyCase{"UnterminatedGetsANul", Bytes("abc"), "XXXXXXXX", 0, 0, 3,
                  std::string("abc\0", 4), nullptr},
        ReplyCase{"LengthPastTheFrameRefused", LyingLength(5000), "", -1, VMCOMM_ERR_COMM, 0, "",
                  "Invalid response data length from host: 5000"},
        ReplyCase{"LengthOfTheWholeBufferTaken", LyingLength(VMCOMM_MAX_DATA_SIZE), "", 0, 0,
                  VMCOMM_MAX_DATA_SIZE, std::string("SN1234\0", 7), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuestCommandTest, FullDataIsSentWhole) {
  peer_.SetReply(CMD_HOST_GET_CPU_INFO, hostpeer::TextReply("{}"));
  Serve();
  // Every byte is 'd' but the last, so a copy cut short by even one byte would miss the 'e'.
  std::string data(VMCOMM_MAX_DATA_SIZE, 'd');
  data.back() = 'e';
  int status = -1;
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_CPU_INFO, 1, data.data(), VMCOMM_MAX_DATA_SIZE,
                               nullptr, nullptr, 1, kWait),
            0);
  EXPECT_EQ(status, 0);
  // The call returns only after the reply, so the peer already holds the request and need not
  // wait.
  auto sent = peer_.WaitRequest(CMD_HOST_GET_CPU_INFO, Ms(0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->dataInLen, VMCOMM_MAX_DATA_SIZE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent->dataBuf), VMCOMM_MAX_DATA_SIZE), data);
}

TEST_F(GuestCommandTest, IdZeroIsDrawnAgain) {
  peer_.SetReply(CMD_HOST_GET_UUID, hostpeer::TextReply("uuid"));
  Serve();
  // 0 is drawn first and must not be used; the frame must carry 4711, since a System V message
  // type has to be positive.
  g_scriptedIds = {0, 4711};
  int status = -1;
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_UUID, 1, nullptr, 0, nullptr, nullptr, 1, kWait), 0);
  auto sent = peer_.WaitRequest(CMD_HOST_GET_UUID, Ms(0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->mtype, 4711);
}

TEST_F(GuestCommandTest, SilentHostTimesOutAndLeavesOneLateRecord) {
  hostpeer::Reply silent;
  silent.silent = true;
  peer_.SetReply(CMD_HOST_GET_CLUSTER_ID, silent);
  Serve();
  testbed::LogCursor log;
  void* out = nullptr;
  uint32_t outLen = 0;
  int status = -1;
  auto start = hostpeer::Clock::now();
  EXPECT_EQ(VMCommGuestCommand(&status, CMD_HOST_GET_CLUSTER_ID, 1, nullptr, 0, &out, &outLen, 1,
                               3000000),
            -1);
  auto took = hostpeer::Clock::now() - start;
  EXPECT_GE(took, Ms(3000));
  EXPECT_LT(took, Ms(3500));
  EXPECT_EQ(status, VMCOMM_ERR_TIMEOUT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log.TextsOf("guest_command", 1),
            std::vector<std::string>{"Failed to retrieve message from host [timeout]"});
  auto sent = peer_.WaitRequest(CMD_HOST_GET_CLUSTER_ID, Ms(0));
  ASSERT_TRUE(sent);
  // The late record is the request's mtype, then 6, then a count of 0, the same form
  // VMCommSetExpiredMessage writes below.
  EXPECT_EQ(Registry(), std::to_string(sent->mtype) + " 6 0\n");
}

TEST_F(GuestCommandTest, SweepCountsWellFormedRecordsAndDropsTheRest) {
  // Only "7 6 0" and "12 6 999" are well formed with a count under 1000; the sweep adds one to
  // each, and drops "13 6 1000" with the malformed lines.
  std::ofstream(VMCOMM_EXPIRED_FILE, std::ios::trunc)
      << "7 6 0\n8 abc 0\n9  0\n10 6 -2147483649\n11 6 12x\n12 6 999\n13 6 1000\n";
  VMCommClearAllExpiredMessage();
  EXPECT_EQ(Registry(), "7 6 1\n12 6 1000\n");
}

// A bridge that went on after a failed start must not work in a folder that
// a local user laid out: the sweep leaves such a folder alone.
TEST_F(GuestCommandTest, SweepLeavesAChannelFolderThatIsNotRootsOwnAlone) {
  std::ofstream(VMCOMM_EXPIRED_FILE, std::ios::trunc) << "7 6 0\n";
  // The folder is handed to nobody only for the sweep and given back to root before the check, so
  // a failing check still leaves it right for later tests.
  ASSERT_EQ(chown(VMCOMM_DIR, testbed::kNobody, testbed::kNobody), 0);
  VMCommClearAllExpiredMessage();
  ASSERT_EQ(chown(VMCOMM_DIR, 0, 0), 0);
  EXPECT_EQ(Registry(), "7 6 0\n");
}

TEST_F(GuestCommandTest, RegistryWriterAppendsButNeverCreatesOrFollowsALink) {
  ASSERT_EQ(VMCommSetExpiredMessage(5, 6), 0);
  ASSERT_EQ(VMCommSetExpiredMessage(2147483647L, 3), 0);
  EXPECT_EQ(Registry(), "5 6 0\n2147483647 3 0\n");

  testbed::LogCursor log;
  ASSERT_EQ(unlink(VMCOMM_EXPIRED_FILE), 0);
  EXPECT_EQ(VMCommSetExpiredMessage(5, 6), -1);
  struct stat st;
  EXPECT_NE(stat(VMCOMM_EXPIRED_FILE, &st), 0) << "the writer made the registry";

  // The registry is now a link to another file; the writer must fail, leave that file's text as it
  // was, and log ELOOP's text.
  ASSERT_EQ(symlink("/tmp/victim", VMCOMM_EXPIRED_FILE), 0);
  std::ofstream("/tmp/victim") << "keep\n";
  EXPECT_EQ(VMCommSetExpiredMessage(5, 6), -1);
  std::ifstream victim("/tmp/victim");
  std::string content((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep\n");
  EXPECT_EQ(log.TextsOf("vmcomm_msg", 2),
            (std::vector<std::string>{
                "Failed to open file [/tmp/zarnvmcomm/expired_message]: No such file or directory",
                "Failed to open file [/tmp/zarnvmcomm/expired_message]: Too many levels of symbolic "
                "links"}));
}

// A local user who made the queue for the host or the response queue while
// none stood neither reads root's request nor answers it: the client refuses
// the queue and fails with the channel's error.
TEST_F(GuestCommandTest, QueueOfALocalUserCarriesNoRequestAndNoAnswer) {
  // Scripted as the next request id and used as the forged frame's mtype, so the forged answer
  // would match the request if the client took it.
  constexpr int kId = 4712;
  for (int key : {VMCOMM_KEY_HOST_RESPONSE, VMCOMM_KEY_TO_HOST}) {
    SCOPED_TRACE(key);
    const key_t ipcKey = ftok(VMCOMM_KEY_FILE, key);
    // Root's queue is removed so that nobody can make one under the same key with IPC_EXCL.
    ASSERT_EQ(msgctl(msgget(ipcKey, 0), IPC_RMID, nullptr), 0);
    ASSERT_EQ(testbed::RunAsNobody([ipcKey] {
                int id = msgget(ipcKey, IPC_CREAT | IPC_EXCL | 0666);
                VMCommMessage forged{};
                forged.mtype = kId;
                forged.dataOutLen = 7;
                memcpy(forged.dataBuf, "forged", 7);
                if (id < 0) return 1;
                return msgsnd(id, &forged, VMCOMM_MSG_BODY_SIZE, IPC_NOWAIT) == 0 ? 0 : 2;
              }),
              0);
    g_scriptedIds = {kId};
    void* out = nullptr;
    uint32_t outLen = 0;
    int status = -1;
    EXPECT_EQ(
        VMCommGuestCommand(&status, CMD_HOST_GET_UUID, 1, nullptr, 0, &out, &outLen, 1, 300000),
        -1);
    EXPECT_EQ(status, VMCOMM_ERR_COMM);
    EXPECT_EQ(out, nullptr);
    free(out);
    // The user's queue still holds just its one frame: the request was not put on it, or the
    // forged answer was not taken from it.
    EXPECT_EQ(testbed::QueueDepth(key), 1) << "the user's queue holds only the user's frame";
    ASSERT_EQ(msgctl(msgget(ipcKey, 0), IPC_RMID, nullptr), 0);
    ASSERT_EQ(VMCommInitMsgQueue(key), 0);
    // The queue for the host is emptied and made again too, so a request left on it in the
    // response-queue pass does not reach the next pass.
    ASSERT_EQ(VMCommMsgClear(VMCOMM_KEY_TO_HOST), 0);
    ASSERT_EQ(VMCommInitMsgQueue(VMCOMM_KEY_TO_HOST), 0);
  }
}

}  // namespace
