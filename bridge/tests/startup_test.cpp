// Daemon start-up, run for real: each case starts a detaching child, which
// reports the start-up's result through a file once it is on its own.
#include <gtest/gtest.h>
#include <ctype.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <fstream>
#include <string>

#include "testbed/channel.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "vmcomm.h"
#include "vmcomm_mgr.h"
#include "ylibc_retry_log.h"

// The local user's side of a start's queue reset. The keys are public, so the
// user may create a channel queue in the moment after the start removed it:
// msgctl is interposed here, and right after the first removal of an armed
// key the user (uid 65534) creates that queue, open to all, with a forged
// request in it. This holds the start exactly at its window, every time. A
// user who races at a key does so after every removal there, for as long as
// the test lets them, with a queue of another mode each time if the test
// wants (64 racers, each with its own mode).
namespace {
std::set<key_t> g_armedKeys;
constexpr const char* kPlanted = "/tmp/startup.planted";

// What the test changes while the detached start runs, and what it sees of
// it, in shared memory: the monotonic clock's skew, and the time it stands
// at (-1: it runs); the key the user races at (-1: none), whether each of
// their queues has another mode, how many they made; whether every removal
// of a queue is refused; how often root tried to make queue 2.
struct Shared {
  long clockSkewMs;
  long frozenMs;
  key_t racedKey;
  int varyModes;
  unsigned usersQueues;
  int refuseRemoval;
  unsigned rootsMakes;
};
Shared* Share() {
  static Shared* shared = [] {
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED) abort();
    return new (map) Shared{0, -1, -1, 0, 0, 0, 0};
  }();
  return shared;
}

key_t ChannelKey(int key) { return ftok(VMCOMM_KEY_FILE, key); }

int PlantUsersQueue(key_t ipcKey) {
  int mode = Share()->varyModes != 0 ? 0600 | (Share()->usersQueues % 64) : 0666;
  int id = msgget(ipcKey, IPC_CREAT | IPC_EXCL | mode);
  ++Share()->usersQueues;
  if (id < 0) return 1;
  VMCommMessage forged{};
  forged.mtype = 5;
  forged.isRequest = 1;
  forged.needResponse = 1;
  forged.command = CMD_GUEST_WEBAPI;
  return msgsnd(id, &forged, VMCOMM_MSG_BODY_SIZE, IPC_NOWAIT) == 0 ? 0 : 2;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int msgctl(int id, int cmd,
                                                             struct msqid_ds* buf) {
  using Real = int (*)(int, int, struct msqid_ds*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "msgctl"));
  if (cmd == IPC_RMID && Share()->refuseRemoval != 0) {
    errno = EPERM;
    return -1;
  }
  key_t removed = -1;
  struct msqid_ds ds;
  if (cmd == IPC_RMID && real(id, IPC_STAT, &ds) == 0) removed = ds.msg_perm.__key;
  int rc = real(id, cmd, buf);
  if (rc != 0 || removed == -1) return rc;
  bool armed = g_armedKeys.erase(removed) == 1;
  if ((armed || removed == Share()->racedKey) &&
      testbed::RunAsNobody([removed] { return PlantUsersQueue(removed); }) == 0 && armed) {
    std::ofstream(kPlanted, std::ios::app) << "x";
  }
  return rc;
}

// Root's attempts to make queue 2: a try of the reset while the queue table
// is full makes exactly one, so the test sees when a try came.
extern "C" __attribute__((visibility("default"))) int msgget(key_t key, int flags) {
  using Real = int (*)(key_t, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "msgget"));
  if ((flags & IPC_EXCL) != 0 && geteuid() == 0 && key == ChannelKey(VMCOMM_KEY_TO_HOST)) {
    ++Share()->rootsMakes;
  }
  return real(key, flags);
}

// The monotonic clock as the start-up code and the core library read it,
// moved on by the test: the minute between two reports of a lasting failure
// passes without waiting for it. A frozen clock moves only so, and the test
// knows to the millisecond when a wait is over.
namespace {
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;
constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerSec = 1000 * kNsPerMs;

void MoveClockOn(Ms by) { Share()->clockSkewMs += by.count(); }

void ResetClock() {
  Share()->clockSkewMs = 0;
  Share()->frozenMs = -1;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    struct timespec* ts) {
  int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  if (rc != 0 || clock != CLOCK_MONOTONIC) return rc;
  const Shared& shared = *Share();
  long ns =
      shared.frozenMs >= 0 ? shared.frozenMs * kNsPerMs : ts->tv_sec * kNsPerSec + ts->tv_nsec;
  ns += shared.clockSkewMs * kNsPerMs;
  ts->tv_sec = ns / kNsPerSec;
  ts->tv_nsec = ns % kNsPerSec;
  return rc;
}

namespace {
// Stops the clock where it is for the scope; only MoveClockOn moves it.
class FrozenClock {
 public:
  FrozenClock() {
    ResetClock();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    Share()->frozenMs = now.tv_sec * 1000 + now.tv_nsec / kNsPerMs;
  }
  ~FrozenClock() { ResetClock(); }
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;
};

constexpr const char* kPidFile = "/var/run/startup_test.pid";
constexpr const char* kResult = "/tmp/startup.result";
// The channel folder's name itself: with a slash behind it, a link is followed.
constexpr const char* kChannelFolder = "/tmp/zarnvmcomm";


// How a daemon finishes a start whose queue reset failed: the command
// daemon waits for the queues, the bridge tries again from its loop (here a
// pass every 20 ms), serving in the meantime.
using Finish = int (*)();
int FinishFromALoop() {
  int rc;
  while ((rc = VMCommQueuesRetry()) < 0) usleep(20000);
  return rc;
}

// A daemon's loop whose passes the test makes one at a time: the start
// answers 'b' once its own try is over, then makes one pass for each byte
// on the go pipe and answers 'r' once the queues are ready, else 'p'.
int g_go[2] = {-1, -1};
int g_done[2] = {-1, -1};
int FinishPassByPass() {
  char answer = 'b';
  char go;
  while (write(g_done[1], &answer, 1) == 1 && answer != 'r' && read(g_go[0], &go, 1) == 1) {
    answer = VMCommQueuesRetry() == 0 ? 'r' : 'p';
  }
  return answer == 'r' ? 0 : -1;
}

// The test's side of FinishPassByPass.
class Passes {
 public:
  Passes() {
    EXPECT_EQ(pipe(g_go), 0);
    EXPECT_EQ(pipe(g_done), 0);
  }
  ~Passes() {
    for (int fd : {g_go[0], g_go[1], g_done[0], g_done[1]}) close(fd);
  }
  // The start's next answer, 0 when none comes within 10 s.
  char Answer() {
    struct pollfd done = {g_done[0], POLLIN, 0};
    char answer = 0;
    if (poll(&done, 1, 10000) != 1 || read(g_done[0], &answer, 1) != 1) return 0;
    return answer;
  }
  // Moves the clock on, makes the start's loop pass once, and returns its
  // answer.
  char Pass(Ms by) {
    MoveClockOn(by);
    return write(g_go[1], "x", 1) == 1 ? Answer() : 0;
  }
};

// Runs the daemon start-up in a detached child, which writes its result,
// and the pid it ended up with, as "rc pid" once the start-up returns (and,
// with finish, once a reset it left pending is done).
void LaunchDaemon(Finish finish = nullptr) {
  unlink(kResult);
  int parentExit = testbed::RunInChild([finish] {
    int rc = VMCommDaemonInit(kPidFile);
    if (rc < 0 && finish != nullptr && VMCommQueuesPending() == 1) rc = finish();
    std::ofstream(std::string(kResult) + ".tmp") << rc << " " << getpid();
    rename((std::string(kResult) + ".tmp").c_str(), kResult);
    return 0;
  });
  EXPECT_EQ(parentExit, 0) << "the starting process always ends with 0";
}

// The launched start-up's result, waiting up to ms for it.
std::string AwaitResult(int ms = 3000) {
  for (int i = 0; i < ms / 10 && access(kResult, F_OK) != 0; ++i) usleep(10000);
  return testbed::ReadFile(kResult);
}

std::string StartDaemon() {
  LaunchDaemon();
  return AwaitResult();
}

int ResultCode(const std::string& result) { return std::stoi(result); }

bool Create(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  return fd >= 0 && close(fd) == 0;
}

// Each case starts from a machine where no daemon ever ran.
class DaemonStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(kPidFile);
    std::filesystem::remove_all(VMCOMM_DIR);
  }
};

TEST_F(DaemonStartup, PreparesFolderFilesQueuesAndPidFile) {
  testbed::LogCursor log;
  std::string result = StartDaemon();
  ASSERT_EQ(ResultCode(result), 0) << result;
  struct stat st;
  ASSERT_EQ(stat(VMCOMM_DIR, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(testbed::ReadFile(VMCOMM_KEY_FILE), "");
  EXPECT_EQ(testbed::ReadFile(VMCOMM_EXPIRED_FILE), "");
  std::string pid = result.substr(result.find(' ') + 1);
  EXPECT_NE(testbed::ReadFile(kPidFile).find(pid), std::string::npos) << testbed::ReadFile(kPidFile);
  for (int key : {2, 3, 6}) EXPECT_EQ(testbed::QueueDepth(key), 0) << key;
}

TEST_F(DaemonStartup, KeepsExistingFilesAndWipesOnlyTheQueues) {
  testbed::PrepareChannelFiles();
  testbed::WriteFile(VMCOMM_EXPIRED_FILE, "77 6 3\n");
  VMCommMessage msg{};
  msg.mtype = 5;
  ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_HOST_REQUEST, &msg), 0);
  ASSERT_EQ(ResultCode(StartDaemon()), 0);
  EXPECT_EQ(testbed::ReadFile(VMCOMM_EXPIRED_FILE), "77 6 3\n");
  EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_HOST_REQUEST), 0);
}

TEST_F(DaemonStartup, SecondInstanceStopsBeforeTouchingTheQueues) {
  testbed::PrepareChannelFiles();
  testbed::WriteFile(kPidFile, std::to_string(getpid()) + "\n");  // we stand for the running daemon
  VMCommMessage msg{};
  msg.mtype = 5;
  ASSERT_EQ(VMCommSendMsgToQueue(VMCOMM_KEY_HOST_REQUEST, &msg), 0);
  testbed::LogCursor log;
  EXPECT_EQ(ResultCode(StartDaemon()), -1);
  EXPECT_EQ(testbed::QueueDepth(VMCOMM_KEY_HOST_REQUEST), 1);
  EXPECT_EQ(log.TextsOf("vmcomm_mgr", 3),
            (std::vector<std::string>{"Another process is running", "Failed to daemonize",
                                      "Failed to init"}));
}

// Starts a daemon and expects the channel folder and its files to be root's
// own afterwards, with nothing made in untrusted (where a link led).
void ExpectStartInRootsOwnFolder(const char* untrusted) {
  ASSERT_EQ(ResultCode(StartDaemon()), 0);
  struct stat st;
  ASSERT_EQ(lstat(kChannelFolder, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);
  for (const char* file : {VMCOMM_KEY_FILE, VMCOMM_EXPIRED_FILE}) {
    ASSERT_EQ(lstat(file, &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_uid, 0u) << file;
    EXPECT_EQ(st.st_mode & 022, 0u) << file;
    EXPECT_EQ(st.st_nlink, 1u) << file;
  }
  EXPECT_TRUE(std::filesystem::is_empty(untrusted)) << "nothing made through the link";
  // The user can neither swap the folder nor put a key file of theirs in it.
  EXPECT_EQ(testbed::RunAsNobody([&] {
              if (rename(kChannelFolder, "/tmp/mine") == 0) return 1;
              if (unlink(VMCOMM_KEY_FILE) == 0) return 2;
              return open(VMCOMM_DIR "mine", O_WRONLY | O_CREAT, 0644) >= 0 ? 3 : 0;
            }),
            0);
}

// A local user may have put anything at the folder's name before the daemons
// start: a link to a folder of root's (which a name check through the link
// passes, and which the user could swap for a folder of their own later),
// their own folder with a key file, a plain file. Whatever it is, the
// daemons start, in a folder that only root can change.
TEST_F(DaemonStartup, WhatALocalUserPutAtTheChannelFolderIsMovedAside) {
  constexpr const char* kRootsFolder = "/run/some_roots_folder";
  constexpr const char* kRootsFile = "/tmp/some_roots_file";
  struct Case {
    const char* name;
    bool asUser;  // planted by the local user, else left by root
    std::function<int()> plant;
  } cases[] = {
      {"link to a folder of root's", true, [&] { return symlink(kRootsFolder, kChannelFolder); }},
      {"user's folder with a key file", true,
       [&] {
         return mkdir(kChannelFolder, 0755) != 0 ? 1 : Create(VMCOMM_KEY_FILE) ? 0 : 2;
       }},
      {"user's file", true, [&] { return Create(kChannelFolder) ? 0 : 1; }},
      {"root's folder others may write", false,
       [&] { return mkdir(kChannelFolder, 0777) | chmod(kChannelFolder, 0777); }},
      {"user's key file in root's folder", false,
       [&] {
         return mkdir(kChannelFolder, 0744) != 0 || !Create(VMCOMM_KEY_FILE) ||
                chown(VMCOMM_KEY_FILE, testbed::kNobody, testbed::kNobody) != 0;
       }},
      // A file of one name only is root's own, the key file too.
      {"a second name of root's file at the key file", false,
       [&] {
         testbed::WriteFile(kRootsFile, "root's");
         return mkdir(kChannelFolder, 0744) != 0 || link(kRootsFile, VMCOMM_KEY_FILE) != 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kRootsFolder);
    ASSERT_EQ(mkdir(kRootsFolder, 0755), 0);
    ASSERT_EQ(c.asUser ? testbed::RunAsNobody(c.plant) : c.plant(), 0);
    ExpectStartInRootsOwnFolder(kRootsFolder);
    std::filesystem::remove_all(kChannelFolder);
    unlink(kPidFile);
  }
  EXPECT_EQ(testbed::ReadFile(kRootsFile), "root's");
}

// Each start leaves queues 2, 3 and 6 root's own and empty, whether the user
// created them before the start, or again in the moment between the removal
// of theirs and root's creation; the user can reach none of them.
TEST_F(DaemonStartup, QueuesTakenByALocalUserAreMadeAgain) {
  constexpr int kKeys[] = {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE};
  for (bool inTheWindow : {false, true}) {
    SCOPED_TRACE(inTheWindow ? "between removal and creation" : "before the start");
    testbed::PrepareChannelFiles();
    unlink(kPlanted);
    for (int key : kKeys) {
      int old = msgget(ChannelKey(key), 0);
      if (old >= 0) msgctl(old, IPC_RMID, nullptr);
      ASSERT_EQ(testbed::RunAsNobody([key] { return PlantUsersQueue(ChannelKey(key)); }), 0);
      if (inTheWindow) g_armedKeys.insert(ChannelKey(key));
    }
    ASSERT_EQ(ResultCode(StartDaemon()), 0);
    g_armedKeys.clear();
    if (inTheWindow) {
      EXPECT_EQ(testbed::ReadFile(kPlanted), "xxx") << "the user took each window";
    }
    for (int key : kKeys) {
      SCOPED_TRACE(key);
      int id = msgget(ChannelKey(key), 0);
      ASSERT_GE(id, 0);
      struct msqid_ds ds;
      ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.msg_perm.uid, 0u);
      EXPECT_EQ(ds.msg_perm.cuid, 0u);
      EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
      EXPECT_EQ(ds.msg_qnum, 0u) << "no forged frame";
      EXPECT_EQ(ds.msg_qbytes, static_cast<msglen_t>(VMCOMM_QUEUE_BYTES));
      EXPECT_EQ(testbed::RunAsNobody([key] {
                  VMCommMessage frame{};
                  frame.mtype = 5;
                  int id = msgget(ChannelKey(key), 0);
                  int sent = msgsnd(id, &frame, VMCOMM_MSG_BODY_SIZE, IPC_NOWAIT);
                  if (sent == 0 || errno != EACCES) return 1;
                  ssize_t got = msgrcv(id, &frame, VMCOMM_MSG_BODY_SIZE, 0, IPC_NOWAIT);
                  return got < 0 && errno == EACCES ? 0 : 2;
                }),
                0);
    }
    unlink(kPidFile);
  }
}

// The state before the daemons' first start with a local user who got
// there first: no channel queue stands, and the user holds the last three
// slots of the queue table. The table is as large again once the result
// goes.
std::unique_ptr<testbed::QueueTableLimit> FirstStartWithTheTableHeld() {
  testbed::PrepareChannelFiles();
  unlink(kPidFile);
  for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
    int old = msgget(ChannelKey(key), 0);
    if (old >= 0) msgctl(old, IPC_RMID, nullptr);
  }
  auto limit = std::make_unique<testbed::QueueTableLimit>(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testbed::RunAsNobody([] { return msgget(IPC_PRIVATE, IPC_CREAT | 0600) >= 0 ? 0 : 1; }),
              0);
  }
  EXPECT_EQ(msgget(IPC_PRIVATE, IPC_CREAT | 0600), -1);
  EXPECT_EQ(errno, ENOSPC) << "the table is full";
  return limit;
}

void ExpectRootsOwnQueues() {
  for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
    SCOPED_TRACE(key);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(msgget(ChannelKey(key), 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.uid, 0u);
    EXPECT_EQ(ds.msg_perm.cuid, 0u);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.msg_qbytes, static_cast<msglen_t>(VMCOMM_QUEUE_BYTES));
  }
}

// A line of the reset's log without its counts (which try, how long).
std::string WithoutCounts(const std::string& line) {
  for (const char* tail : {" (try ", " after "}) {
    size_t at = line.find(tail);
    if (at != std::string::npos) return line.substr(0, at);
  }
  return line;
}

// The start's lines in order: its own, and those that the queue module's
// lookup always printed ("vmcomm_msg").
std::vector<std::string> StartTexts(const testbed::LogCursor& log, size_t atLeast) {
  auto text = [](const testbed::LogRecord& r) {
    std::string own = testbed::AfterModulePrefix(r.text, "vmcomm_mgr");
    return own.empty() ? testbed::AfterModulePrefix(r.text, "vmcomm_msg") : own;
  };
  std::vector<std::string> lines;
  for (const testbed::LogRecord& r :
       log.Matching([&](const testbed::LogRecord& r) { return !text(r).empty(); }, atLeast)) {
    lines.push_back(text(r));
  }
  return lines;
}

std::vector<std::string> ResetLines(const testbed::LogCursor& log, size_t atLeast) {
  std::vector<std::string> lines = StartTexts(log, atLeast);
  for (std::string& line : lines) line = WithoutCounts(line);
  return lines;
}

const std::vector<std::string> kTableFull = {"Failed to init message queue",
                                             "Cannot make message queue [2]: No space left on device"};

// The queue table is full when the daemons first start: a local user took
// its last slots before any channel queue stood. The start says so once and
// the daemon goes on trying, waiting longer each time, instead of giving up,
// without a line for each try; it completes on root's own queues as soon as
// a slot is free, and says that too.
TEST_F(DaemonStartup, NoRoomForTheQueuesKeepsTheStartTryingUntilThereIs) {
  struct Case {
    const char* name;
    Finish finish;
  } cases[] = {{"waiting for the queues", VMCommQueuesAwait},
               {"trying from a loop", FinishFromALoop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = FirstStartWithTheTableHeld();
    testbed::LogCursor log;
    LaunchDaemon(c.finish);
    usleep(1600000);  // several tries, each wait twice the last
    std::vector<std::string> lines = log.TextsOf("vmcomm_mgr", 2);
    EXPECT_EQ(ResetLines(log, 2), kTableFull);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "Cannot make message queue [2]: No space left on device (try 1); trying again in " +
                  std::to_string(VMCOMM_QUEUES_FIRST_RETRY_MS) + " ms");
    EXPECT_EQ(access(kResult, F_OK), -1) << "the start gave up: " << testbed::ReadFile(kResult);

    testbed::RemoveQueuesMadeBy(testbed::kNobody);  // the user lets go
    EXPECT_EQ(ResultCode(AwaitResult(10000)), 0);
    std::vector<std::string> done = kTableFull;
    done.push_back("Message queues ready");
    EXPECT_EQ(ResetLines(log, 3), done);
    ExpectRootsOwnQueues();
  }
}

// The waits between the tries of a failure that lasts: the first, then each
// twice the last, up to the cap. The clock moves only when the test moves
// it, and each try shows in its attempt to make queue 2.
TEST_F(DaemonStartup, TheWaitBetweenTriesDoublesFromTheFirstUpToTheCap) {
  auto held = FirstStartWithTheTableHeld();
  FrozenClock frozen;
  Share()->rootsMakes = 0;
  Passes passes;
  LaunchDaemon(FinishPassByPass);
  ASSERT_EQ(passes.Answer(), 'b');
  ASSERT_EQ(Share()->rootsMakes, 1u);
  const Ms cap(VMCOMM_QUEUES_RETRY_CAP_MS);
  unsigned tries = 1;
  int atCap = 0;  // the cap is waited twice: it holds
  for (Ms wait(VMCOMM_QUEUES_FIRST_RETRY_MS); atCap < 2; wait = std::min(2 * wait, cap)) {
    SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " ms after try " +
                 std::to_string(tries));
    ASSERT_EQ(passes.Pass(wait - 1ms), 'p');
    ASSERT_EQ(Share()->rootsMakes, tries) << "a try before its wait was over";
    ASSERT_EQ(passes.Pass(1ms), 'p');
    ASSERT_EQ(Share()->rootsMakes, ++tries) << "no try once its wait was over";
    if (wait == cap) ++atCap;
  }
  testbed::RemoveQueuesMadeBy(testbed::kNobody);
  EXPECT_EQ(passes.Pass(cap), 'r');
  EXPECT_EQ(ResultCode(AwaitResult()), 0);
}

// A failure that lasts is logged when it begins and then once a minute,
// whatever its cause meanwhile; its end in one line. Each step does
// something to the start that the bridge keeps trying from its loop, moves
// the clock on, and sees which lines follow.
TEST_F(DaemonStartup, AFailureThatLastsIsLoggedWhenItBeginsAndOnceAMinute) {
  constexpr const char* kKeyFileAside = VMCOMM_DIR "key_file_aside";
  struct Step {
    const char* name;
    std::function<void()> act;
    Ms clock;  // how far the clock moves on, making a try due at once
    std::vector<std::string> lines;
  } steps[] = {
      {"the same failure, tried for most of a minute", [] {}, 55s, {}},
      {"the key file gone, a minute after the first line",
       [&] { ASSERT_EQ(rename(VMCOMM_KEY_FILE, kKeyFileAside), 0); },
       6s,
       {"Failed to get key [2]: No such file or directory", "Failed to get message id with key [2]",
        "Failed to clear message queue"}},
      {"the key file back", [&] { ASSERT_EQ(rename(kKeyFileAside, VMCOMM_KEY_FILE), 0); }, 6s, {}},
      {"a slot free: queue 2 is made, queue 3 is not",
       [] {
         constexpr const char* kMsgmni = "/proc/sys/kernel/msgmni";
         testbed::WriteFile(kMsgmni, std::to_string(std::stol(testbed::ReadFile(kMsgmni)) + 1));
       },
       6s,
       {}},
      {"a minute after the last line", [] {}, 55s,
       {"Failed to init message queue", "Cannot make message queue [3]: No space left on device"}},
      {"the user lets go", [] { testbed::RemoveQueuesMadeBy(testbed::kNobody); }, 6s,
       {"Message queues ready"}},
  };
  auto held = FirstStartWithTheTableHeld();
  ResetClock();
  testbed::LogCursor log;
  LaunchDaemon(FinishFromALoop);
  EXPECT_EQ(ResetLines(log, 2), kTableFull);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    log.Reset();
    step.act();
    MoveClockOn(step.clock);
    usleep(400000);  // the try now due, and a few after it
    EXPECT_EQ(ResetLines(log, step.lines.size()), step.lines);
  }
  EXPECT_EQ(ResultCode(AwaitResult()), 0);
  ExpectRootsOwnQueues();
  ResetClock();
}

// Every line logged since the cursor, of any module, up to a mark that the
// test logs now; the cursor then starts after it. A pass of the start sends
// its lines before it answers, so they all come before the mark.
std::vector<std::string> LinesToMark(testbed::LogCursor& log) {
  static int marks = 0;
  std::string mark = "startup_test mark " + std::to_string(++marks);
  syslog(LOG_INFO, "%s", mark.c_str());
  log.Matching([&](const testbed::LogRecord& r) { return r.text == mark; }, 1);
  std::vector<std::string> lines;
  for (const testbed::LogRecord& r : log.Since()) {
    if (r.text == mark) break;
    lines.push_back(r.text);
  }
  log.Reset();
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// What the local user does to queue 2 before a try: races at its key (their
// queue stands there, and they make it again after every removal) or holds
// every free slot of the queue table.
enum class Play { kRace, kHold };
void UserPlays(Play play) {
  Share()->racedKey = -1;
  testbed::RemoveQueuesMadeBy(testbed::kNobody);
  if (play == Play::kRace) {
    key_t key = ChannelKey(VMCOMM_KEY_TO_HOST);
    ASSERT_EQ(testbed::RunAsNobody([key] { return PlantUsersQueue(key); }), 0);
    Share()->racedKey = key;
    return;
  }
  while (testbed::RunAsNobody([] { return msgget(IPC_PRIVATE, IPC_CREAT | 0600) >= 0 ? 0 : 1; }) ==
         0) {
  }
}

// A line with the values in it left out: the lines of one format share it.
std::string Shape(const std::string& line) {
  std::string shape;
  for (char c : line) {
    if (isdigit(static_cast<unsigned char>(c)) == 0) {
      shape += c;
    } else if (shape.empty() || shape.back() != '#') {
      shape += '#';
    }
  }
  return shape;
}

// A local user who keeps the daemon's queues from it, by racing at a key
// (each queue of theirs the same, or each with another mode, which the
// core's line of its removal tells) or by switching at every try between
// that and holding the queue table, costs the log a few lines a minute, the core
// library's included: the failure when it begins, a report a minute later,
// each kind of line once, the end in one line.
TEST_F(DaemonStartup, AUserWhoKeepsTheQueuesFromTheStartCostsAFewLinesAMinute) {
  struct Case {
    const char* name;
    Play (*play)(int pass);
    bool varyModes;
  } cases[] = {
      {"racing at queue 2's key", [](int) { return Play::kRace; }, false},
      {"racing at queue 2's key, each queue with another mode", [](int) { return Play::kRace; },
       true},
      {"switching between the table and the key",
       [](int pass) { return pass % 2 == 0 ? Play::kRace : Play::kHold; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Share()->varyModes = c.varyModes;
    testbed::PrepareChannelFiles();
    unlink(kPidFile);
    for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
      int old = msgget(ChannelKey(key), 0);
      if (old >= 0) msgctl(old, IPC_RMID, nullptr);
    }
    testbed::QueueTableLimit limit(3);
    UserPlays(c.play(0));
    ResetClock();
    Passes passes;
    testbed::LogCursor log;
    LaunchDaemon(FinishPassByPass);
    ASSERT_EQ(passes.Answer(), 'b');
    // Two minutes (the retry log's) of tries a step apart, the step just over
    // the longest wait so that each pass makes one; the lines of each minute
    // are counted before its last try.
    const Ms step = Ms(VMCOMM_QUEUES_RETRY_CAP_MS) + 1s;
    const Ms minute(YLIBC_RETRY_LOG_SHOW_EVERY_MS);
    const int perMinute = static_cast<int>((minute + step - 1ms) / step);
    for (int pass = 1; pass < 2 * perMinute; ++pass) {
      UserPlays(c.play(pass));
      ASSERT_EQ(passes.Pass(step), 'p') << pass;
      if (pass % perMinute == perMinute - 1) {
        std::vector<std::string> lines = LinesToMark(log);
        SCOPED_TRACE(Joined(lines));
        EXPECT_GE(lines.size(), 2u) << "the minute's report";
        EXPECT_LE(lines.size(), 6u);
        std::set<std::string> shapes;
        for (const std::string& line : lines) shapes.insert(Shape(line));
        EXPECT_EQ(shapes.size(), lines.size()) << "a kind of line logged twice";
      }
    }
    Share()->racedKey = -1;
    Share()->varyModes = 0;
    testbed::RemoveQueuesMadeBy(testbed::kNobody);
    EXPECT_EQ(passes.Pass(step), 'r');
    std::vector<std::string> lines = LinesToMark(log);
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_EQ(testbed::AfterModulePrefix(lines[0], "vmcomm_mgr"),
              "Message queues ready after " + std::to_string(2 * perMinute) + " failed tries");
    EXPECT_EQ(ResultCode(AwaitResult()), 0);
    ExpectRootsOwnQueues();
  }
  ResetClock();
}

// A key file that cannot be found and a queue that cannot be removed are
// told with the lines the system always printed, ahead of the step's line.
// The start waits for a slot of the queue table; each cause comes in turn,
// a minute after the last report.
TEST_F(DaemonStartup, AKeyNotFoundAndARemovalRefusedAreToldAsEver) {
  constexpr const char* kKeyFileAside = VMCOMM_DIR "key_file_aside";
  struct Case {
    const char* name;
    void (*cause)();
    void (*undo)();
    std::vector<std::string> lines;
  } cases[] = {
      {"no key file", [] { ASSERT_EQ(rename(VMCOMM_KEY_FILE, kKeyFileAside), 0); },
       [] { ASSERT_EQ(rename(kKeyFileAside, VMCOMM_KEY_FILE), 0); },
       {"Failed to get key [2]: No such file or directory", "Failed to get message id with key [2]",
        "Failed to clear message queue"}},
      {"a user's queue that cannot be removed",
       [] {
         testbed::RemoveQueuesMadeBy(testbed::kNobody);
         key_t key = ChannelKey(VMCOMM_KEY_TO_HOST);
         ASSERT_EQ(testbed::RunAsNobody([key] { return PlantUsersQueue(key); }), 0);
         Share()->refuseRemoval = 1;
       },
       [] { Share()->refuseRemoval = 0; },
       {"Failed to remove message queue [2]: Operation not permitted",
        "Failed to clear message queue"}},
  };
  auto held = FirstStartWithTheTableHeld();
  ResetClock();
  Passes passes;
  testbed::LogCursor log;
  LaunchDaemon(FinishPassByPass);
  ASSERT_EQ(passes.Answer(), 'b');
  EXPECT_EQ(ResetLines(log, 2), kTableFull);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    c.cause();
    EXPECT_EQ(passes.Pass(60s), 'p');
    c.undo();
    EXPECT_EQ(StartTexts(log, c.lines.size()), c.lines);
    EXPECT_EQ(log.TextsOf("vmcomm_msg"),
              std::vector<std::string>(c.lines.begin(), c.lines.end() - 1))
        << "all but the step's own line are the queue module's";
  }
  testbed::RemoveQueuesMadeBy(testbed::kNobody);
  EXPECT_EQ(passes.Pass(6s), 'r');
  EXPECT_EQ(ResultCode(AwaitResult()), 0);
  ResetClock();
}

}  // namespace
