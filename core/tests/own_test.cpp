// Root's objects at fixed names, against a local user (uid 65534) who
// planted something there first: in the sandbox's sticky "/tmp" and its own
// IPC namespace.
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "testbed/process.h"
#include "ylibc_own.h"

namespace {

const char *const kName = "/tmp/own.target";
const char *const kVictim = "/tmp/victim";  // root's, what a link points at

struct Plant {
  const char *what;
  std::function<int()> make;  // run as the local user
};

int MakeLink() { return symlink(kVictim, kName) == 0 ? 0 : 1; }
int MakeFile() {
  int fd = open(kName, O_CREAT | O_EXCL | O_WRONLY, 0666);
  return fd >= 0 && write(fd, "user", 4) == 4 && close(fd) == 0 ? 0 : 1;
}
int MakeDir() { return mkdir(kName, 0777) == 0 && chmod(kName, 0777) == 0 ? 0 : 1; }
int MakeFifo() { return mkfifo(kName, 0666) == 0 ? 0 : 1; }

const Plant kPlants[] = {
    {"nothing", [] { return 0; }},
    {"a link to root's folder", MakeLink},
    {"a file", MakeFile},
    {"a folder", MakeDir},
    {"a FIFO", MakeFifo},
};

class OwnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    std::string cmd = std::string("rm -rf ") + kName + " " + kName + ".untrusted.* " + kVictim;
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(kVictim, 0755), 0);
  }
  void PlantAs(const Plant &p) {
    SCOPED_TRACE(p.what);
    ASSERT_EQ(testbed::RunAsNobody(p.make), 0);
  }
  static void ExpectVictimUntouched() {
    struct stat st;
    ASSERT_EQ(lstat(kVictim, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(access((std::string(kVictim) + "/x").c_str(), F_OK), 0);
  }
};

TEST_F(OwnPath, AFolderIsRootsOwnWhateverWasPlanted) {
  for (const Plant &p : kPlants) {
    SetUp();
    PlantAs(p);
    SCOPED_TRACE(p.what);
    int fd = YLIBCOwnDirOpen(kName, 0700, 1);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(YLIBCOwnStatIsRoots(&st, S_IFDIR), 1);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(YLIBCOwnCheck(kName, S_IFDIR), 1);
    // Made through the checked name, not through a link standing there.
    ASSERT_EQ(close(openat(fd, "x", O_CREAT | O_WRONLY, 0600)), 0);
    close(fd);
    ExpectVictimUntouched();
    // Root's own folder is kept, or refused when a fresh one is asked for.
    fd = YLIBCOwnDirOpen(kName, 0700, 0);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(YLIBCOwnDirOpen(kName, 0700, 1), -1);
    EXPECT_EQ(errno, EEXIST);
  }
}

TEST_F(OwnPath, AFileIsCreatedNewWithItsModeWhateverWasPlanted) {
  for (const Plant &p : kPlants) {
    SetUp();
    PlantAs(p);
    SCOPED_TRACE(p.what);
    int fd = YLIBCOwnFileCreate(kName, O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    close(fd);
    ExpectVictimUntouched();
    fd = YLIBCOwnFileOpen(kName, O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
  }
}

TEST_F(OwnPath, OnlyRootsOwnRegularFileIsOpened) {
  ASSERT_EQ(close(open("/tmp/roots", O_CREAT | O_WRONLY | O_TRUNC, 0644)), 0);
  struct Case {
    const char *what;
    std::function<void()> make;
    int expectErrno;  // 0: opened
  } cases[] = {
      {"root's file", [] { ASSERT_EQ(rename("/tmp/roots", kName), 0); }, 0},
      {"root's file others may write", [] { ASSERT_EQ(chmod(kName, 0666), 0); }, EPERM},
      {"a user's file", [this] { unlink(kName); PlantAs(kPlants[2]); }, EPERM},
      {"a link to root's file",
       [] {
         unlink(kName);
         ASSERT_EQ(close(open("/tmp/roots", O_CREAT | O_WRONLY, 0644)), 0);
         ASSERT_EQ(symlink("/tmp/roots", kName), 0);
       },
       EPERM},
      {"a FIFO", [this] { unlink(kName); PlantAs(kPlants[4]); }, EPERM},
      {"nothing", [] { unlink(kName); }, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    errno = 0;
    int fd = YLIBCOwnFileOpen(kName, O_RDONLY);
    if (c.expectErrno == 0) {
      EXPECT_GE(fd, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.expectErrno);
    }
  }
  // Opened for writing, a folder fails its open already: still "not root's
  // own", so that the caller makes the file afresh.
  PlantAs(kPlants[3]);
  errno = 0;
  EXPECT_EQ(YLIBCOwnFileOpen(kName, O_RDWR), -1);
  EXPECT_EQ(errno, EPERM);
}

// Where the kernel lets anyone hard-link what they can read, any file of
// root's may stand at the name under a second name. The link is made by root
// here, as the kernel's guard against such links is on: it is the link count
// that tells, whoever made it. Each call treats the name as another's, and
// clearing it drops only that link: root's file keeps its bytes and its name.
TEST_F(OwnPath, ASecondNameOfRootsFileIsNotRootsOwn) {
  const char *const kOriginal = "/tmp/roots.original";
  struct Case {
    const char *what;
    std::function<int()> call;
    int expected;
    nlink_t originalLinks;  // 1: the second name is gone
  } cases[] = {
      {"check", [] { return YLIBCOwnCheck(kName, S_IFREG); }, -1, 2},
      {"open",
       [] {
         int fd = YLIBCOwnFileOpen(kName, O_RDONLY);
         return fd >= 0 ? close(fd) : -errno;
       },
       -EPERM, 2},
      {"claim", [] { return YLIBCOwnClaim(kName, S_IFREG); }, 0, 1},
      {"create",  // a new file of one name, and vouched for
       [] {
         int fd = YLIBCOwnFileCreate(kName, O_WRONLY, 0644);
         struct stat st;
         bool fresh = fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink == 1 && st.st_size == 0;
         if (fd >= 0) close(fd);
         return fresh ? YLIBCOwnCheck(kName, S_IFREG) : -1;
       },
       1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kName);
    unlink(kOriginal);
    int fd = open(kOriginal, O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_TRUE(fd >= 0 && write(fd, "root's", 6) == 6 && close(fd) == 0);
    ASSERT_EQ(link(kOriginal, kName), 0);
    EXPECT_EQ(c.call(), c.expected);
    struct stat st;
    ASSERT_EQ(lstat(kOriginal, &st), 0);
    EXPECT_EQ(st.st_nlink, c.originalLinks);
    char bytes[8] = {};
    fd = open(kOriginal, O_RDONLY);
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 6);
    close(fd);
    EXPECT_STREQ(bytes, "root's");
  }
  unlink(kName);
  unlink(kOriginal);
}

TEST_F(OwnPath, ClaimKeepsOnlyRootsOwn) {
  PlantAs(kPlants[3]);
  EXPECT_EQ(YLIBCOwnCheck(kName, S_IFDIR), -1);
  EXPECT_EQ(YLIBCOwnClaim(kName, S_IFDIR), 0);
  EXPECT_EQ(YLIBCOwnCheck(kName, S_IFDIR), 0);
  ASSERT_EQ(mkdir(kName, 0755), 0);
  EXPECT_EQ(YLIBCOwnClaim(kName, S_IFDIR), 1);
  // A trailing slash does not make the check follow a link.
  ASSERT_EQ(rmdir(kName), 0);
  PlantAs(kPlants[1]);
  EXPECT_EQ(YLIBCOwnCheck((std::string(kName) + "/").c_str(), S_IFDIR), -1);
  EXPECT_EQ(YLIBCOwnClaim((std::string(kName) + "//").c_str(), S_IFDIR), 0);
  ExpectVictimUntouched();
}

constexpr int kKey = 0x5a4d0001;

struct IpcCase {
  const char *what;
  int userMode;  // a set the user makes first, -1 none
  int rootMode;  // a set root made before, -1 none
  bool kept;     // root's earlier queue is the one returned
  bool setKept;  // root's earlier semaphore set is: it may be held, and is narrowed
};

const IpcCase kIpcCases[] = {
    {"nothing there", -1, -1, false, false},
    {"a user's object", 0666, -1, false, false},
    {"a user's private object", 0600, -1, false, false},
    {"root's own", -1, 0600, true, true},
    {"root's, open to all", -1, 0666, false, true},
};

template <typename Make, typename Own, typename Stat, typename Reach>
void CheckIpc(bool isSet, Make make, Own own, Stat stat, Reach reach) {
  for (IpcCase c : kIpcCases) {
    SCOPED_TRACE(c.what);
    if (isSet) c.kept = c.setKept;
    int before = -1;
    if (c.userMode >= 0) {
      ASSERT_EQ(testbed::RunAsNobody([&] { return make(c.userMode) >= 0 ? 0 : 1; }), 0);
    }
    if (c.rootMode >= 0) before = make(c.rootMode);
    int created = -1;
    int id = own(&created);
    ASSERT_GE(id, 0) << strerror(errno);
    struct ipc_perm perm = stat(id);
    EXPECT_EQ(YLIBCOwnIpcPermIsRoots(&perm), 1);
    EXPECT_EQ(perm.mode & 0777, 0600u);
    EXPECT_EQ(id == before, c.kept);
    if (created >= 0) {
      EXPECT_EQ(created, c.kept ? 0 : 1);
    }
    // The user can neither send nor read through it.
    EXPECT_EQ(testbed::RunAsNobody([&] { return reach() < 0 && errno == EACCES ? 0 : 1; }), 0);
    EXPECT_TRUE(msgctl(id, IPC_RMID, nullptr) == 0 || semctl(id, 0, IPC_RMID) == 0);
  }
}

TEST(OwnIpc, AQueueAtAKeyIsRootsOwn) {
  CheckIpc(false, [](int mode) { return msgget(kKey, IPC_CREAT | IPC_EXCL | mode); },
           [](int *created) {
             *created = -1;
             return YLIBCOwnMsgQueue(kKey, 0600);
           },
           [](int id) {
             struct msqid_ds ds {};
             EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
             return ds.msg_perm;
           },
           [] {
             struct {
               long type;
               char text[1];
             } m = {1, {0}};
             return msgsnd(msgget(kKey, 0), &m, 1, IPC_NOWAIT);
           });
}

TEST(OwnIpc, ASemaphoreSetAtAKeyIsRootsOwn) {
  CheckIpc(true, [](int mode) { return semget(kKey, 1, IPC_CREAT | IPC_EXCL | mode); },
           [](int *created) { return YLIBCOwnSemSet(kKey, 1, 0600, created); },
           [](int id) {
             struct semid_ds ds {};
             EXPECT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
             return ds.sem_perm;
           },
           [] { return semctl(semget(kKey, 1, 0), 0, GETVAL); });
}

}  // namespace
