// Frames through real System V queues, inside the sandbox's IPC namespace.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/channel.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "vmcomm.h"

namespace {

constexpr int kKey = VMCOMM_KEY_TO_HOST;

// Zeroed whole so frames can be compared byte for byte with memcmp; mtype picks the frame out and
// command tags it.
VMCommMessage Frame(long mtype, uint32_t command = 0) {
  VMCommMessage msg;
  memset(&msg, 0, sizeof msg);
  msg.mtype = mtype;
  msg.isRequest = 1;
  msg.command = command;
  return msg;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::PrepareChannelFiles();
    ASSERT_EQ(VMCommMsgClear(kKey), 0);
    ASSERT_EQ(VMCommInitMsgQueue(kKey), 0);
  }
  // Frames get mtypes and commands 1 to count, so a taken frame's mtype tells its place in the
  // order; an ASSERT failure here leaves only Fill, not the test.
  void Fill(int count) {
    for (int i = 1; i <= count; ++i) {
      VMCommMessage msg = Frame(i, static_cast<uint32_t>(i));
      ASSERT_EQ(VMCommSendMsgToQueue(kKey, &msg), 0) << "frame " << i;
    }
  }
};

// The hundredth frame fits and the next is refused with -1 and no log line, the queue still
// holding 100.
TEST_F(QueueTest, HoldsOneHundredFramesAndRefusesTheNextSilently) {
  Fill(100);
  testbed::LogCursor log;
  VMCommMessage extra = Frame(101);
  EXPECT_EQ(VMCommSendMsgToQueue(kKey, &extra), -1);
  EXPECT_TRUE(log.Since().empty());
  EXPECT_EQ(testbed::QueueDepth(kKey), 100);
}

TEST_F(QueueTest, FramesComeBackWholeOldestFirstOrByType) {
  VMCommMessage a = Frame(7, 1), b = Frame(9, 2);
  // A marker in the last three data bytes, so a body cut short would fail the memcmp.
  memcpy(b.dataBuf + VMCOMM_MAX_DATA_SIZE - 3, "end", 3);
  ASSERT_EQ(VMCommSendMsgToQueue(kKey, &a), 0);
  ASSERT_EQ(VMCommSendMsgToQueue(kKey, &b), 0);

  VMCommMessage got;
  // Asking for type 9 takes b though a is older; type 0 then takes the oldest left. Each success
  // returns the body size.
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 9, nullptr), VMCOMM_MSG_BODY_SIZE);
  EXPECT_EQ(memcmp(&got, &b, sizeof got), 0);
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 0, nullptr), VMCOMM_MSG_BODY_SIZE);
  EXPECT_EQ(got.mtype, 7);
}

TEST_F(QueueTest, NothingToTakeIsEnomsgWithoutLogOrErrno) {
  testbed::LogCursor log;
  VMCommMessage got;
  int err = 0;
  // errno is preset to EINVAL to show that an empty take clears it to 0 and reports ENOMSG only
  // through err.
  errno = EINVAL;
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 0, &err), -1);
  EXPECT_EQ(err, ENOMSG);
  EXPECT_EQ(errno, 0);

  Fill(2);
  err = 0;
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 55, &err), -1);
  EXPECT_EQ(err, ENOMSG);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(testbed::QueueDepth(kKey), 2);
  EXPECT_TRUE(log.Since().empty());
}

TEST_F(QueueTest, BadArgumentsAreRefusedWithTheirLine) {
  testbed::LogCursor log;
  // mtype 0 and -5 are refused before any send, since System V needs a positive type; the receive
  // with no frame leaves err at 12345.
  VMCommMessage zero = Frame(0), negative = Frame(-5);
  int err = 12345;
  EXPECT_EQ(VMCommSendMsgToQueue(kKey, nullptr), -1);
  EXPECT_EQ(VMCommSendMsgToQueue(kKey, &zero), -1);
  EXPECT_EQ(VMCommSendMsgToQueue(kKey, &negative), -1);
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, nullptr, 0, &err), -1);
  EXPECT_EQ(err, 12345);
  EXPECT_EQ(testbed::QueueDepth(kKey), 0);
  EXPECT_EQ(log.TextsOf("vmcomm_msg", 4),
            (std::vector<std::string>{"Invalid parameter", "Invalid mtype: 0",
                                      "Invalid mtype: -5", "Invalid parameter"}));
}

TEST_F(QueueTest, MissingKeyFileIsReportedByBothLines) {
  // Without the key file ftok fails, so the first line carries ENOENT's text and the second the
  // failed id lookup; the bracketed number is the key passed.
  unlink(VMCOMM_KEY_FILE);
  testbed::LogCursor log;
  VMCommMessage msg = Frame(1);
  EXPECT_EQ(VMCommSendMsgToQueue(kKey, &msg), -1);
  EXPECT_EQ(log.TextsOf("vmcomm_msg", 2),
            (std::vector<std::string>{"Failed to get key [2]: No such file or directory",
                                      "Failed to get message id with key [2]"}));
}

TEST_F(QueueTest, TrimDropsFiftyOnlyAboveSeventy) {
  Fill(70);
  // At 70 frames the trim does nothing; at 71 it takes the 50 oldest, leaving 21 frames with
  // mtypes 51 to 71.
  VMCommCheckExpiredMessage(kKey);
  EXPECT_EQ(testbed::QueueDepth(kKey), 70);

  VMCommMessage one = Frame(71);
  ASSERT_EQ(VMCommSendMsgToQueue(kKey, &one), 0);
  testbed::LogCursor log;
  VMCommCheckExpiredMessage(kKey);
  EXPECT_EQ(testbed::QueueDepth(kKey), 21);
  EXPECT_EQ(log.TextsOf("vmcomm_msg", 1),
            (std::vector<std::string>{"Clear Expired messages 71 - 50"}));
  VMCommMessage got;
  ASSERT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 0, nullptr), VMCOMM_MSG_BODY_SIZE);
  EXPECT_EQ(got.mtype, 51) << "the oldest frames go";
}

TEST_F(QueueTest, QueueRecreatedByAnotherProcessIsFoundAgain) {
  Fill(1);
  int oldId = VMCommMsgGetId(kKey);
  // A child process removes the queue; the next send must still land, on a queue with a new id, so
  // a stale id must not be reused.
  ASSERT_EQ(testbed::RunInChild([] { return VMCommMsgClear(kKey) == 0 ? 0 : 1; }), 0);
  VMCommMessage msg = Frame(3);
  EXPECT_EQ(VMCommSendMsgToQueue(kKey, &msg), 0);
  EXPECT_NE(VMCommMsgGetId(kKey), oldId);
  EXPECT_EQ(testbed::QueueDepth(kKey), 1);
}

TEST_F(QueueTest, OversizedMessageAtTheHeadIsDroppedNotStuck) {
  struct {
    long mtype;
    char body[5000];
  } big{};
  big.mtype = 4;
  // A raw 5000-byte body, larger than a frame's, sent with type 4 ahead of Fill's frame so it sits
  // at the head.
  ASSERT_EQ(msgsnd(VMCommMsgGetId(kKey), &big, sizeof big.body, IPC_NOWAIT), 0);
  Fill(1);

  testbed::LogCursor log;
  VMCommMessage got;
  int err = 0;
  // The first take fails with E2BIG and drops the big message; the second then gets the frame with
  // mtype 1 instead of failing again.
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 0, &err), -1);
  EXPECT_EQ(err, E2BIG);
  std::vector<std::string> lines = log.TextsOf("vmcomm_msg", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Failed to receive message from message queue: -1, Argument list too long");
  EXPECT_EQ(lines[1].rfind("Dropped oversized message from message queue [", 0), 0u) << lines[1];
  EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 0, &err), VMCOMM_MSG_BODY_SIZE);
  EXPECT_EQ(got.mtype, 1);
}

// Levels and texts of the bracket's lines since the cursor.
std::vector<std::string> BracketLines(const testbed::LogCursor& log, size_t atLeast) {
  // Keeps only LOG_AUTH records and tags each with "info ", "err " or "? " by its level.
  std::vector<std::string> out;
  for (const testbed::LogRecord& rec : log.Since(atLeast)) {
    std::string text = testbed::AfterModulePrefix(rec.text, "vmcomm_msg");
    if (rec.Facility() != LOG_AUTH) continue;
    out.push_back((rec.Level() == LOG_INFO ? "info " : rec.Level() == LOG_ERR ? "err " : "? ") +
                  text);
  }
  return out;
}

TEST_F(QueueTest, BracketLogsEachSwitchToRootForANonRootCaller) {
  {
    testbed::LogCursor log;
    Fill(1);
    EXPECT_TRUE(BracketLines(log, 0).empty()) << "root switches nothing";
  }
  testbed::LogCursor log;
  int rc = testbed::RunInChild([] {
    // Only the effective ids go to 1000 while real and saved stay 0, so a switch back to root is
    // allowed; the gid goes first, as a non-root euid could no longer change it.
    if (setresgid(-1, 1000, -1) != 0 || setresuid(-1, 1000, -1) != 0) return 1;
    VMCommMessage got;
    if (VMCommReceiveMsgFromQueue(kKey, &got, 0, nullptr) != VMCOMM_MSG_BODY_SIZE) return 2;
    if (errno != 0) return 3;
    if (geteuid() != 1000 || getegid() != 1000) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::vector<std::string> lines = BracketLines(log, 9);
  // Each bracketed call logs these three info lines, nine in all for the three calls.
  std::vector<std::string> oneCall = {"info WARNING: setresgid(-1, 0, -1)",
                                      "info WARNING: setresuid(-1, 0, -1)",
                                      "info WARNING: setresuid(-1, 0, -1)"};
  std::vector<std::string> expected;
  for (int call = 0; call < 3; ++call)  // ftok, msgget, msgrcv
    expected.insert(expected.end(), oneCall.begin(), oneCall.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(QueueTest, CallerThatCannotSwitchLogsErrorsAndSeesEperm) {
  testbed::LogCursor log;
  int rc = testbed::RunInChild([] {
    // All three ids become 1000, so no switch to root is possible and it fails with EPERM.
    if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) return 1;
    if (VMCommMsgGetId(kKey) != -1) return 2;  // the 0600 queue stays out of reach
    return errno == EPERM ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  std::vector<std::string> lines = BracketLines(log, 4);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "err ERROR: setresgid(-1, 0, -1) [Operation not permitted]");
  EXPECT_EQ(lines[1], "err ERROR: ENTERCriticalSection");
  EXPECT_EQ(lines.size(), 4u) << "one pair per bracketed call (ftok, msgget)";
}

// The keys are public, so a local user may make a channel queue whenever
// none stands (a daemon's start removes and makes them again). Root's calls
// never use such a queue: nothing reaches the user, no forged frame reaches
// root, whichever way the queue is not root's own.
TEST_F(QueueTest, RootNeverUsesAQueueThatIsNotRootsOwn) {
  const key_t ipcKey = ftok(VMCOMM_KEY_FILE, kKey);
  // Makes the queue exclusively with the given mode and puts a forged frame of type 5 on it; with
  // handToRoot the owner becomes root while the creator stays the caller. Returns 0, or 1 to 3 by
  // failing step.
  auto plant = [ipcKey](int mode, bool handToRoot) {
    int id = msgget(ipcKey, IPC_CREAT | IPC_EXCL | mode);
    VMCommMessage forged = Frame(5, CMD_GUEST_WEBAPI);
    if (id < 0 || msgsnd(id, &forged, VMCOMM_MSG_BODY_SIZE, IPC_NOWAIT) != 0) return 1;
    struct msqid_ds ds;
    if (!handToRoot) return 0;
    if (msgctl(id, IPC_STAT, &ds) != 0) return 2;
    ds.msg_perm.uid = 0;
    ds.msg_perm.gid = 0;
    return msgctl(id, IPC_SET, &ds) == 0 ? 0 : 3;
  };
  // Three ways a queue is not root's own; each line shows owner, creator and mode as the refusal
  // reports them.
  struct Case {
    const char* name;
    bool byUser;
    int mode;
    bool handToRoot;
    const char* line;
  } cases[] = {
      {"the user's, open to all", true, 0666, false,
       "Refused message queue [2]: owner 65534, creator 65534, mode 666"},
      {"the user's, handed to root", true, 0600, true,
       "Refused message queue [2]: owner 0, creator 65534, mode 600"},
      {"root's, open to all", false, 0666, false,
       "Refused message queue [2]: owner 0, creator 0, mode 666"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root's queue goes first so the planted one can be made with IPC_EXCL.
    ASSERT_EQ(msgctl(msgget(ipcKey, 0), IPC_RMID, nullptr), 0);
    auto body = [&] { return plant(c.mode, c.handToRoot); };
    // A user's case runs as nobody; root's case runs right here.
    ASSERT_EQ(c.byUser ? testbed::RunAsNobody(body) : body(), 0);
    testbed::LogCursor log;
    // got starts zeroed, so a copy of the forged frame into it would show in command.
    VMCommMessage got = Frame(0);
    int err = 0;
    EXPECT_EQ(VMCommReceiveMsgFromQueue(kKey, &got, 0, &err), -1);
    EXPECT_EQ(got.command, 0u) << "the forged frame was taken";
    VMCommMessage request = Frame(8);
    EXPECT_EQ(VMCommSendMsgToQueue(kKey, &request), -1);
    EXPECT_EQ(testbed::QueueDepth(kKey), 1) << "only the forged frame";
    std::vector<std::string> lines = log.TextsOf("vmcomm_msg", 4);
    std::vector<std::string> once = {c.line, "Failed to get message id with key [2]"};
    // The receive and the send each log the refusal and then the failed lookup, four lines in
    // order.
    EXPECT_EQ(lines, (std::vector<std::string>{once[0], once[1], once[0], once[1]}));
    ASSERT_EQ(msgctl(msgget(ipcKey, 0), IPC_RMID, nullptr), 0);
    ASSERT_EQ(VMCommInitMsgQueue(kKey), 0);
  }
}

}  // namespace
