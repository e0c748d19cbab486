// The boot lock on a real System V semaphore (the sandbox has its own IPC
// namespace) and real boot partitions: ext2 and blank images on loop
// devices, linked at "/dev/zarnboot1" and "/dev/zarnboot2". This kernel has
// no install flag: a tmpfs over its folder holds one, so that the lock is
// really taken; the test of a missing flag takes it away again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/loop_device.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "zarn_boot.h"

// Test hooks: the core library's calls to these reach it through the test
// program. A process stops itself (as at a Ctrl-Z) where g_stopAt says: right
// after it made the lock's set, at its first semop, which for the set's
// creator gives the set its first value, or at its first semtimedop, a take
// of a set that waits for its first value. The wall clock a process reads
// is g_wallClockSkewSec ahead of the machine's (behind it when negative), as
// after a step forward (or back).
namespace {
enum class StopAt { kNowhere, kMade, kFirstValue, kTake };
StopAt g_stopAt = StopAt::kNowhere;
time_t g_wallClockSkewSec = 0;

void StopHere(StopAt at) {
  if (g_stopAt != at) return;
  g_stopAt = StopAt::kNowhere;
  raise(SIGSTOP);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int semget(key_t key, int nsems, int flags) {
  using Real = int (*)(key_t, int, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "semget"));
  int id = real(key, nsems, flags);
  if (id >= 0 && key == 0x9335808 && (flags & IPC_CREAT) != 0) StopHere(StopAt::kMade);
  return id;
}

extern "C" __attribute__((visibility("default"))) int semop(int id, struct sembuf *ops,
                                                            size_t count) {
  using Real = int (*)(int, struct sembuf *, size_t);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "semop"));
  StopHere(StopAt::kFirstValue);
  return real(id, ops, count);
}

extern "C" __attribute__((visibility("default"))) int semtimedop(int id, struct sembuf *ops,
                                                                  size_t count,
                                                                  const struct timespec *timeout) {
  using Real = int (*)(int, struct sembuf *, size_t, const struct timespec *);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "semtimedop"));
  StopHere(StopAt::kTake);
  return real(id, ops, count, timeout);
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t *out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t result = now.tv_sec + g_wallClockSkewSec;
  if (out != nullptr) *out = result;
  return result;
}

namespace {

const char *const kFlag = "/proc/sys/kernel/zarn_install_flag";
const char *const kBootMnt = "/tmp/bootmnt";

// Removes whatever set stands at the lock's key, for a case that starts
// without one.
void RemoveLockSet() {
  int old = semget(0x9335808, 1, 0);
  if (old >= 0) semctl(old, 0, IPC_RMID);
}

int SemValue() {
  int id = semget(0x9335808, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool Mounted(const std::string &dir) {
  return testbed::IsMountPoint(dir);
}

// The texts of the boot-lock module's "boot_lock(line): " lines since cursor.
std::vector<std::string> BootLockLines(const testbed::LogCursor &cursor, size_t atLeast = 0) {
  std::vector<std::string> out;
  for (const testbed::LogRecord &r : cursor.Matching(
           [](const testbed::LogRecord &r) { return r.text.rfind("boot_lock(", 0) == 0; },
           atLeast)) {
    out.push_back(r.text.substr(r.text.find("): ") + 3));
  }
  return out;
}

class BootLock : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *image : {"/tmp/boot1.img", "/tmp/boot2.img"}) {
      ASSERT_EQ(system((std::string("truncate -s 4M ") + image + " && mkfs.ext2 -q -F " + image)
                           .c_str()),
                0);
    }
    loops_[0] = testbed::AttachLoop("/tmp/boot1.img");
    loops_[1] = testbed::AttachLoop("/tmp/boot2.img");
    ASSERT_FALSE(loops_[0].empty() || loops_[1].empty()) << "no free loop device";
    unlink("/dev/zarnboot1");
    unlink("/dev/zarnboot2");
    ASSERT_EQ(symlink(loops_[0].c_str(), "/dev/zarnboot1"), 0);
    ASSERT_EQ(symlink(loops_[1].c_str(), "/dev/zarnboot2"), 0);
    // A fresh semaphore for each test.
    int id = semget(0x9335808, 1, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    LayFlag();
  }
  void TearDown() override {
    for (const char *dir : {kBootMnt, "/boot/efi", "/run/elsewhere"}) umount2(dir, MNT_DETACH);
    umount2("/proc/sys/kernel", MNT_DETACH);
    for (const std::string &loop : loops_) {
      if (!loop.empty()) system(("losetup -d " + loop).c_str());
    }
  }
  static void LayFlag() {
    testbed::MountTmpfs("/proc/sys/kernel", 1 << 16);
    testbed::WriteFile(kFlag, "");
  }
  std::string loops_[2];
};

TEST_F(BootLock, LockMountsTheSecondPartitionAndUnlockGivesAllBack) {
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootLockSet(nullptr, 1) != 0) return 1;
              if (testbed::ReadFile(kFlag) != "1" || SemValue() != 0) return 2;
              if (!Mounted(kBootMnt)) return 3;
              // The mount is the second partition, not the first.
              testbed::WriteFile("/tmp/bootmnt/marker", "2");
              if (ZARNBootPart2Unlock() != 0) return 4;
              if (testbed::ReadFile(kFlag) != "0" || SemValue() != 1) return 5;
              return Mounted(kBootMnt) ? 6 : 0;
            }),
            0);
  ASSERT_EQ(mount(loops_[1].c_str(), "/tmp/bootmnt", "ext2", 0, nullptr), 0);
  EXPECT_EQ(testbed::ReadFile("/tmp/bootmnt/marker"), "2");
}

TEST_F(BootLock, PartitionFormsNameTheirDevices) {
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootPart1Lock() != 0) return 1;
              testbed::WriteFile("/tmp/bootmnt/marker", "1");
              return ZARNBootPart1Unlock();
            }),
            0);
  ASSERT_EQ(mount(loops_[0].c_str(), "/tmp/bootmnt", "ext2", 0, nullptr), 0);
  EXPECT_EQ(testbed::ReadFile("/tmp/bootmnt/marker"), "1");
  umount2(kBootMnt, 0);
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootPart2Lock(); }), 0);
  EXPECT_TRUE(Mounted(kBootMnt));
}

// The lock form mounts all the same, and keeps the lock while it is mounted:
// no second writer goes ahead because the kernel has no flag.
TEST_F(BootLock, WithoutTheInstallFlagTheLockFailsButTheMountGoesOnUnderIt) {
  umount2("/proc/sys/kernel", MNT_DETACH);
  testbed::LogCursor cursor;
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootLock() != 0) return 1;
              if (SemValue() != 1) return 2;
              if (ZARNBootLockSet("/dev/zarnboot2", 1) != 0) return 3;
              if (!Mounted(kBootMnt) || SemValue() != 0) return 4;
              if (ZARNBootPart2Unlock() != 0) return 5;
              if (Mounted(kBootMnt) || SemValue() != 1) return 6;
              return ZARNBootUnlock() == 0 && SemValue() == 1 ? 0 : 7;  // held no more
            }),
            0);
  auto lines = BootLockLines(cursor, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::string("failed to open ") + kFlag);
}

TEST_F(BootLock, AFlagThatTakesNoByteGivesTheSemaphoreBack) {
  ASSERT_EQ(mount("/dev/full", kFlag, nullptr, MS_BIND, nullptr), 0);
  testbed::LogCursor cursor;
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootLock() == 0 && SemValue() == 1 ? 0 : 1; }),
            0);
  auto lines = BootLockLines(cursor, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::string("failed to inc refcnt on ") + kFlag);
  umount2(kFlag, MNT_DETACH);
}

TEST_F(BootLock, ReleasesWithoutTheLockLeaveItFreeOnce) {
  EXPECT_EQ(ZARNBootPart2Unlock(), 0);
  EXPECT_EQ(ZARNBootUnlock(), 0);
  EXPECT_EQ(ZARNBootSemSignal(), 1);
  EXPECT_EQ(SemValue(), 1);
  // A failed lock form's own release, then the caller's.
  ASSERT_EQ(system("dd if=/dev/zero of=/tmp/boot2.img bs=64k count=64 conv=notrunc status=none"),
            0);
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootPart2Lock() != -1) return 1;
              if (testbed::ReadFile(kFlag) != "0") return 2;
              ZARNBootPart2Unlock();
              return SemValue() == 1 ? 0 : 3;
            }),
            0);
  int id = -1;
  EXPECT_EQ(ZARNBootSemGet(nullptr), 0);
  EXPECT_EQ(ZARNBootSemGet(&id), 1);
  EXPECT_GE(id, 0);
}

TEST_F(BootLock, MountFailures) {
  testbed::LogCursor cursor;
  // A device in use under another type is busy: no vfat try, no log line.
  std::filesystem::create_directories("/run/elsewhere");
  ASSERT_EQ(mount(loops_[1].c_str(), "/run/elsewhere", "ext4", 0, nullptr), 0);
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootPart2Lock() == -1 && SemValue() == 1 ? 0 : 1; }),
            0);
  umount2("/run/elsewhere", 0);
  // Neither ext2 nor vfat (this kernel has no vfat at all).
  ASSERT_EQ(system("dd if=/dev/zero of=/tmp/boot2.img bs=64k count=64 conv=notrunc status=none"),
            0);
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootPart2Lock() == -1 && SemValue() == 1 ? 0 : 1; }),
            0);
  // A folder that cannot be made.
  testbed::WriteFile("/tmp/plainfile", "");
  EXPECT_EQ(ZARNBootDeviceMount("/dev/zarnboot1", "/tmp/plainfile/mnt"), -1);
  std::vector<std::string> mountLines;
  for (const testbed::LogRecord &r : cursor.Matching(
           [](const testbed::LogRecord &r) {
             return r.text.find("): failed to mount") != std::string::npos ||
                    r.text.find("): failed to mkdir.") != std::string::npos;
           },
           2)) {
    mountLines.push_back(r.text.substr(r.text.find("): ") + 3));
  }
  ASSERT_EQ(mountLines.size(), 2u);
  EXPECT_EQ(mountLines[0].rfind("failed to mount boot device /dev/zarnboot2 /tmp/bootmnt (errno:", 0),
            0u);
  EXPECT_EQ(mountLines[1], "failed to mkdir.");
}

TEST_F(BootLock, EfiFormUsesItsOwnMountPoint) {
  ASSERT_EQ(mount(loops_[1].c_str(), kBootMnt, "ext2", 0, nullptr), 0);
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootEfiLockSet(1) != 0 || !Mounted("/boot/efi")) return 1;
              if (ZARNBootEfiLockSet(0) != 0 || Mounted("/boot/efi")) return 2;
              return Mounted(kBootMnt) && SemValue() == 1 ? 0 : 3;
            }),
            0);
}

TEST_F(BootLock, ASecondProcessWaitsForTheHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (ZARNBootLock() != 1) _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(400000);
    _exit(ZARNBootUnlock() == 1 ? 0 : 2);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootLock() == 1 && ZARNBootUnlock() == 1 ? 0 : 1; }),
            0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  int status;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);
  // A holder that ends without releasing has its hold undone by the kernel.
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootLock() == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(SemValue(), 1);
  close(ready[0]);
  close(ready[1]);
}

// Another process holds the lock with the partition mounted: a release from
// this one, which holds nothing, leaves the flag, the mount and the lock.
TEST_F(BootLock, AReleaseByAProcessThatHoldsNothingChangesNothing) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (ZARNBootPart2Lock() != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(ZARNBootPart2Unlock() == 0 && !Mounted(kBootMnt) ? 0 : 2);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootPart2Unlock() != 0) return 1;  // a release never fails
              if (ZARNBootUnlock() != 0) return 2;       // but nothing was given back
              return ZARNBootPart1Unlock();
            }),
            0);
  EXPECT_EQ(testbed::ReadFile(kFlag), "1");
  EXPECT_TRUE(Mounted(kBootMnt));
  EXPECT_EQ(SemValue(), 0);
  (void)!write(done[1], "x", 1);
  int status;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testbed::ReadFile(kFlag), "0");
  EXPECT_EQ(SemValue(), 1);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// "/tmp/bootmnt" may have been made by anyone: only a folder of root's own
// that nobody else may change is mounted on. A link there is refused; a
// folder or file that is not root's own is moved aside and the folder made
// afresh, so that it keeps no update from mounting.
TEST_F(BootLock, AMountPointThatIsNotRootsOwnFolderIsRefusedOrMadeAfresh) {
  std::filesystem::create_directories("/tmp/theirs");
  std::filesystem::create_directories("/tmp/roots");
  ASSERT_EQ(chown("/tmp/theirs", 1000, 1000), 0);
  enum Lay { kLink, kFolder, kNobodysFolder, kNobodysFile };
  const struct {
    const char *name;
    Lay lay;
    const char *linkTo;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"a link to another user's folder", kLink, "/tmp/theirs", 0, 0},
      {"a link to root's folder", kLink, "/tmp/roots", 0, 0},
      {"another user's folder", kFolder, nullptr, 0755, 1000},
      {"a folder anyone may change", kFolder, nullptr, 0777, 0},
      {"a folder its group may change", kFolder, nullptr, 0770, 0},
      {"the local user's folder", kNobodysFolder, nullptr, 0755, 0},
      {"the local user's file", kNobodysFile, nullptr, 0644, 0},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(kBootMnt);
    switch (c.lay) {
      case kLink: ASSERT_EQ(symlink(c.linkTo, kBootMnt), 0); break;
      case kFolder:
        ASSERT_EQ(mkdir(kBootMnt, c.mode), 0);
        ASSERT_EQ(chmod(kBootMnt, c.mode), 0);
        ASSERT_EQ(chown(kBootMnt, c.owner, 0), 0);
        break;
      case kNobodysFolder:
        ASSERT_EQ(testbed::RunAsNobody([] { return mkdir(kBootMnt, 0755); }), 0);
        break;
      case kNobodysFile:
        ASSERT_EQ(testbed::RunAsNobody([] {
                    testbed::WriteFile(kBootMnt, "");
                    return 0;
                  }),
                  0);
        break;
    }
    testbed::LogCursor cursor;
    if (c.lay == kLink) {
      EXPECT_EQ(testbed::RunInChild(
                    [] { return ZARNBootPart2Lock() == -1 && SemValue() == 1 ? 0 : 1; }),
                0)
          << c.name;
      EXPECT_FALSE(Mounted("/tmp/theirs") || Mounted("/tmp/roots") || Mounted(kBootMnt))
          << c.name;
      auto lines = BootLockLines(cursor, 1);
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back(), "refused mount point /tmp/bootmnt: not a folder of root's own")
          << c.name;
      continue;
    }
    EXPECT_EQ(testbed::RunInChild([] {
                if (ZARNBootPart2Lock() != 0) return 1;
                if (!Mounted(kBootMnt)) return 2;
                return ZARNBootPart2Unlock() == 0 && SemValue() == 1 ? 0 : 3;
              }),
              0)
        << c.name;
    struct stat st;
    ASSERT_EQ(lstat(kBootMnt, &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
      if (entry.path().filename().string().rfind("bootmnt.untrusted.", 0) == 0) {
        std::filesystem::remove_all(entry.path());
      }
    }
  }
  // Made afresh, the folder is root's alone.
  std::filesystem::remove(kBootMnt);
  EXPECT_EQ(testbed::RunInChild([] { return ZARNBootPart2Lock() + ZARNBootPart2Unlock(); }), 0);
  struct stat st;
  ASSERT_EQ(lstat(kBootMnt, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The boot lock's semaphore is root's alone: a set that the local user made
// at its key (and holds at 0) is removed and made again free, so no update
// waits for ever on it. A set that root made is kept, narrowed to 0600 when
// anyone may change it: another updater may hold it.
TEST_F(BootLock, ASemaphoreThatIsNotRootsOwnIsMadeAgain) {
  const struct {
    const char *name;
    bool asNobody;
    int mode;
  } cases[] = {
      {"the local user's set, held", true, 0666},
      {"the local user's set, theirs alone", true, 0600},
  };
  for (const auto &c : cases) {
    RemoveLockSet();
    auto plant = [&c] {
      int id = semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | c.mode);
      return id >= 0 && semctl(id, 0, SETVAL, 0) == 0 ? 0 : 1;
    };
    ASSERT_EQ(c.asNobody ? testbed::RunAsNobody(plant) : plant(), 0) << c.name;
    // Today's wait would never end: the child is stopped by its alarm.
    EXPECT_EQ(testbed::RunInChild([] {
                alarm(20);
                return ZARNBootPart2Lock() == 0 && ZARNBootPart2Unlock() == 0 ? 0 : 1;
              }),
              0)
        << c.name;
    int id = semget(0x9335808, 1, 0);
    ASSERT_GE(id, 0) << c.name;
    struct semid_ds ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, 0u) << c.name;
    EXPECT_EQ(ds.sem_perm.cuid, 0u) << c.name;
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u) << c.name;
    EXPECT_EQ(SemValue(), 1) << c.name;
  }
  // Root's set held by another process (this one, without SEM_UNDO) stays,
  // whoever may change it, and the lock waits for it.
  for (int mode : {0600, 0666}) {
    RemoveLockSet();
    int id = semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | mode);
    ASSERT_GE(id, 0);
    struct sembuf freeAndTake[] = {{0, 1, 0}, {0, -1, 0}};
    ASSERT_EQ(semop(id, freeAndTake, 2), 0);
    EXPECT_EQ(testbed::RunInChild([] {
                alarm(1);
                return ZARNBootPart2Lock();
              }),
              128 + SIGALRM)
        << std::oct << mode;
    EXPECT_EQ(semget(0x9335808, 1, 0), id);
    struct semid_ds ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u) << std::oct << mode;
    semctl(id, 0, SETVAL, 1);
  }
}

// A child process that takes something, tells when it holds it, and gives
// it back when told: it runs take (false: it ends with 1 without telling),
// then giveBack, whose result is its exit status.
class HoldingChild {
 public:
  HoldingChild(const std::function<bool()> &take, const std::function<int()> &giveBack) {
    if (pipe(held_) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      // A child that ends without telling closes the only writing end.
      close(held_[1]);
      held_[1] = -1;
      return;
    }
    alarm(60);
    if (!take()) _exit(1);
    char c = 'h';
    if (write(held_[1], &c, 1) != 1 || read(go_[0], &c, 1) != 1) _exit(2);
    _exit(giveBack());
  }
  ~HoldingChild() {
    for (int fd : {held_[0], held_[1], go_[0], go_[1]}) close(fd);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HoldingChild(const HoldingChild &) = delete;
  HoldingChild &operator=(const HoldingChild &) = delete;
  // Whether it tells that it holds within ms (-1: however long it takes).
  bool Holds(int ms = -1) {
    struct pollfd held = {held_[0], POLLIN, 0};
    char c;
    return pid_ > 0 && poll(&held, 1, ms) == 1 && read(held_[0], &c, 1) == 1;
  }
  // Whether it has stopped itself.
  bool Stopped() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  void Continue() { kill(pid_, SIGCONT); }
  // Tells it to give back what it holds; its exit status (0: given back).
  int GiveBack() {
    int status = 0;
    if (write(go_[1], "x", 1) != 1 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int held_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A process that makes the boot lock's set itself, with the rights given,
// and holds it until told to give it back (3: the set is gone). Stands for
// a program of the running system (root, whose older library makes the set
// 0666) or for a local user.
class SetHolder : public HoldingChild {
 public:
  SetHolder(bool byLocalUser, int mode)
      : HoldingChild(
            [byLocalUser, mode] {
              if (byLocalUser && !testbed::DropToNobody()) return false;
              int id = semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | mode);
              struct sembuf take = {0, -1, SEM_UNDO};
              return id >= 0 && semctl(id, 0, SETVAL, 1) == 0 && semop(id, &take, 1) == 0;
            },
            [] {
              struct sembuf giveBack = {0, 1, SEM_UNDO};
              int id = semget(0x9335808, 1, 0);
              return id >= 0 && semop(id, &giveBack, 1) == 0 ? 0 : 3;
            }) {}
};

// A process that takes the boot lock through the core library while the
// set above is held, and releases it at once.
pid_t StartTaker() {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(ZARNBootPart2Lock() == 0 && ZARNBootPart2Unlock() == 0 ? 0 : 1);
  }
  return pid;
}

// The exit status of the taker, or -1 while it still runs after wait.
int TakerStatus(pid_t taker, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  do {
    int status = 0;
    if (waitpid(taker, &status, WNOHANG) == taker) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

// A set at the lock's key is already held when the core library comes to
// take the lock. Root's set, even one open to all, is the lock: it is kept
// and narrowed to 0600, the taker waits for the holder, and the holder's
// give-back works. A set of another user is removed and made again, so the
// taker goes ahead and the user's hold counts for nothing.
TEST_F(BootLock, ASetAlreadyHeldIsTheLockOnlyWhenRootMadeIt) {
  const struct {
    const char *name;
    bool byLocalUser;
    int mode;
    bool isTheLock;
  } cases[] = {
      {"root's set open to all", false, 0666, true},
      {"root's own set", false, 0600, true},
      {"a set of the local user open to all", true, 0666, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLockSet();
    SetHolder holder(c.byLocalUser, c.mode);
    ASSERT_TRUE(holder.Holds());
    int held = semget(0x9335808, 1, 0);
    pid_t taker = StartTaker();
    ASSERT_GT(taker, 0);
    int early = TakerStatus(taker, std::chrono::milliseconds(c.isTheLock ? 500 : 5000));
    int id = semget(0x9335808, 1, 0);
    ASSERT_GE(id, 0);
    struct semid_ds ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, 0u);
    EXPECT_EQ(ds.sem_perm.cuid, 0u);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    int last = early;
    if (c.isTheLock) {
      EXPECT_EQ(early, -1) << "the taker went ahead while the lock was held";
      EXPECT_EQ(id, held) << "the held set was removed";
      EXPECT_EQ(semctl(id, 0, GETVAL), 0);
      EXPECT_EQ(holder.GiveBack(), 0) << "the holder's give-back failed";
      if (last == -1) last = TakerStatus(taker, std::chrono::milliseconds(5000));
      EXPECT_EQ(last, 0) << "the taker did not get the lock after the give-back";
    } else {
      EXPECT_EQ(early, 0) << "the taker waited on the user's set";
      EXPECT_NE(id, held);
      EXPECT_EQ(holder.GiveBack(), 3) << "the user's set is gone";
    }
    if (last == -1) {
      kill(taker, SIGKILL);
      waitpid(taker, nullptr, 0);
    }
    EXPECT_EQ(SemValue(), 1);
  }
}

// The holder's release does not follow a link put in place of its mount
// point to unmount whatever the link names.
TEST_F(BootLock, TheReleaseUnmountsNothingThroughALink) {
  std::filesystem::create_directories("/run/elsewhere");
  ASSERT_EQ(mount(loops_[0].c_str(), "/run/elsewhere", "ext2", 0, nullptr), 0);
  EXPECT_EQ(testbed::RunInChild([] {
              if (ZARNBootPart2Lock() != 0) return 1;
              if (umount2(kBootMnt, 0) != 0 || rmdir(kBootMnt) != 0) return 2;
              if (symlink("/run/elsewhere", kBootMnt) != 0) return 3;
              return ZARNBootPart2Unlock();
            }),
            0);
  EXPECT_TRUE(Mounted("/run/elsewhere"));
  EXPECT_EQ(SemValue(), 1);
}

// Runs ZARNBootSemGet under a seccomp filter that meets the creator's first
// value of the new set (a semctl SETVAL, or any semop) with action.
int GetStoppedAtTheFirstValue(uint32_t action) {
  return testbed::RunInChild([action] {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_semop, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_semtimedop, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_semctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF),  // without IPC_64
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SETVAL, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, action),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 1;  // no core of the killed creator
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return 2;
    int id = -1;
    return ZARNBootSemGet(&id) == 0 && id == -1 ? 0 : 3;
  });
}

// The creator of the lock's set is stopped at its first value: the call
// fails (no real set refuses its creator; a seccomp filter does), or the
// creator is killed right there. A failed first value has the creator
// remove the set; a killed creator leaves it at 0, never set free, and the
// next take removes it and makes it again within a few seconds instead of
// waiting for ever; also when the taker's wall clock was stepped an hour
// back, which puts the set's creation time ahead of it.
TEST_F(BootLock, ASetItsCreatorNeverSetFreeHoldsNoLaterTake) {
  const struct {
    const char *name;
    uint32_t action;
    int creatorEnd;
    bool leftBehind;
    time_t takersClockAhead;
  } cases[] = {
      {"the first value fails", SECCOMP_RET_ERRNO | EPERM, 0, false, 0},
      {"the creator is killed at its first value", SECCOMP_RET_KILL_PROCESS, 128 + SIGSYS, true,
       0},
      {"the creator is killed at its first value, the taker's clock an hour behind",
       SECCOMP_RET_KILL_PROCESS, 128 + SIGSYS, true, -3600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLockSet();
    ASSERT_EQ(GetStoppedAtTheFirstValue(c.action), c.creatorEnd);
    int left = semget(0x9335808, 1, 0);
    if (c.leftBehind) {
      ASSERT_GE(left, 0);
      EXPECT_EQ(semctl(left, 0, GETVAL), 0);
    } else {
      EXPECT_EQ(left, -1);
    }
    testbed::LogCursor cursor;
    auto begin = std::chrono::steady_clock::now();
    time_t takersClockAhead = c.takersClockAhead;
    EXPECT_EQ(testbed::RunInChild([takersClockAhead] {
                alarm(20);  // today's wait would never end
                g_wallClockSkewSec = takersClockAhead;
                return ZARNBootLock() == 1 && SemValue() == 0 && ZARNBootUnlock() == 1 ? 0 : 1;
              }),
              0);
    EXPECT_LE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(SemValue(), 1);
    if (c.leftBehind) {
      EXPECT_EQ(cursor.TextsOf("boot_sem_op", 1),
                std::vector<std::string>{"removed boot lock semaphore " + std::to_string(left) +
                                         ": its creator never set it free"});
    }
  }
}

// Whether cond holds within 15 s.
bool Eventually(const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(2000);
  }
  return true;
}

// A creator that is alive between making the set and setting it free (this
// process plays it): the take waits for its first value and goes ahead on
// it, the set stays, and the lock is never free twice; also when the
// taker's wall clock was stepped an hour forward, which makes the set look
// old, or an hour back. A creator held up longer than the take waits finds its set gone and
// cannot set it free.
TEST_F(BootLock, ATakeWaitsForALiveCreatorsFirstValue) {
  const struct {
    const char *name;
    bool heldUp;
    time_t takersClockAhead;
  } cases[] = {
      {"in time", false, 0},
      {"in time, the taker's clock an hour ahead", false, 3600},
      {"in time, the taker's clock an hour behind", false, -3600},
      {"held up", true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool heldUp = c.heldUp;
    RemoveLockSet();
    int id = semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t taker = fork();
    ASSERT_GE(taker, 0);
    if (taker == 0) {
      alarm(20);
      g_wallClockSkewSec = c.takersClockAhead;
      if (ZARNBootLock() != 1) _exit(1);
      int held = SemValue();
      char c;
      if (read(done[0], &c, 1) != 1) _exit(2);
      _exit(held == 0 && ZARNBootUnlock() == 1 ? 0 : 3);
    }
    close(done[0]);
    EXPECT_TRUE(Eventually([id] { return semctl(id, 0, GETNCNT) == 1; })) << "no taker waits";
    if (heldUp) {
      EXPECT_TRUE(Eventually([id] { return semget(0x9335808, 1, 0) != id && SemValue() == 0; }))
          << "the taker did not make the set again and take it";
    }
    struct sembuf first = {0, 1, 0};
    int rc = semop(id, &first, 1);
    if (heldUp) {
      EXPECT_TRUE(rc == -1 && (errno == EINVAL || errno == EIDRM));
      EXPECT_NE(semget(0x9335808, 1, 0), id);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(semget(0x9335808, 1, 0), id) << "the set was removed under its live creator";
    }
    EXPECT_EQ(write(done[1], "x", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(taker, &status, 0), taker);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SemValue(), 1);
    close(done[1]);
  }
}

// A creator held up right before its first value (this process holds it
// there), long enough for a take to remove its set as never set free and
// to make and free its own: the creator never gives that other set a
// second value, which would let two hold the lock, and ends up with it.
// Where a local user's set stood at the key, a child of the creator made
// the set, and the creator is held where it reaps that child.
TEST_F(BootLock, ACreatorHeldUpPastTheWaitNeverSetsAnotherSetFree) {
  const struct {
    const char *name;
    bool usersSetStands;
    long heldAt[2];  // the call the creator is held at, under either name
  } cases[] = {
      {"the creator made the set", false, {SYS_semop, SYS_semtimedop}},
      {"the creator's child made the set", true, {SYS_wait4, SYS_wait4}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLockSet();
    if (c.usersSetStands) {
      ASSERT_EQ(testbed::RunAsNobody(
                    [] { return semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; }),
                0);
    }
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t creator = fork();
    ASSERT_GE(creator, 0);
    if (creator == 0) {
      alarm(20);
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.heldAt[0]), 1, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.heldAt[1]), 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(1);
      int listener = static_cast<int>(
          syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
      if (write(report[1], &listener, sizeof listener) != sizeof listener || listener < 0) _exit(2);
      int id = -1;
      _exit(ZARNBootSemGet(&id) == 1 && id == semget(0x9335808, 1, 0) ? 0 : 3);
    }
    int listener = -1;
    ASSERT_EQ(read(report[0], &listener, sizeof listener), static_cast<ssize_t>(sizeof listener));
    ASSERT_GE(listener, 0);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, creator, 0));
    int notify = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, listener, 0));
    ASSERT_GE(notify, 0);
    struct seccomp_notif held {};
    ASSERT_EQ(ioctl(notify, SECCOMP_IOCTL_NOTIF_RECV, &held), 0);
    // The take: the creator's set, root's, removed; this process's made and
    // set free.
    int made = semget(0x9335808, 1, 0);
    struct semid_ds ds;
    ASSERT_EQ(semctl(made, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.cuid, 0u);
    EXPECT_EQ(ds.sem_otime, 0);
    ASSERT_EQ(semctl(made, 0, IPC_RMID), 0);
    int taken = semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | 0600);
    struct sembuf first = {0, 1, 0};
    ASSERT_EQ(semop(taken, &first, 1), 0);
    struct seccomp_notif_resp go {};
    go.id = held.id;
    go.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    EXPECT_EQ(ioctl(notify, SECCOMP_IOCTL_NOTIF_SEND, &go), 0);
    int status = -1;
    ASSERT_EQ(waitpid(creator, &status, 0), creator);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(semget(0x9335808, 1, 0), taken);
    EXPECT_EQ(SemValue(), 1) << "the lock was set free twice";
    for (int fd : {report[0], report[1], pidfd, notify}) close(fd);
  }
}

// How many processes hold the boot lock through ZARNBootLock right now, and
// whether two ever did at once: shared by every LockHolder.
struct Holding {
  int now;
  int overlapped;
};
Holding *SharedHolding() {
  static Holding *holding = [] {
    void *map = mmap(nullptr, sizeof(Holding), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return map == MAP_FAILED ? nullptr : new (map) Holding{0, 0};
  }();
  return holding;
}

// A root process that takes the boot lock with ZARNBootLock (stopping
// itself where stopAt says), tells when it holds it, and gives it back
// when told. The count it keeps is mapped before it forks.
class LockHolder : public HoldingChild {
 public:
  explicit LockHolder(StopAt stopAt)
      : HoldingChild(
            [stopAt, holding = SharedHolding()] {
              g_stopAt = stopAt;
              if (holding == nullptr || ZARNBootLock() != 1) return false;
              if (__atomic_add_fetch(&holding->now, 1, __ATOMIC_SEQ_CST) > 1) {
                __atomic_store_n(&holding->overlapped, 1, __ATOMIC_SEQ_CST);
              }
              return true;
            },
            [holding = SharedHolding()] {
              __atomic_sub_fetch(&holding->now, 1, __ATOMIC_SEQ_CST);
              return ZARNBootUnlock() == 1 ? 0 : 3;
            }) {}
};

// The local user makes sets until one gets id (the ids of removed sets come
// round again), and keeps it, free (at 1): 0600, its owner made root, so
// that only its key and creator tell it from the lock.
bool UsersSetAt(int id) {
  return testbed::RunAsNobody([id] {
           for (long i = 0; i < 50000000; ++i) {
             int got = semget(IPC_PRIVATE, 1, 0600);
             if (got < 0) return 1;
             if (got != id) {
               semctl(got, 0, IPC_RMID);
               continue;
             }
             struct semid_ds ds;
             if (semctl(got, 0, SETVAL, 1) != 0 || semctl(got, 0, IPC_STAT, &ds) != 0) return 2;
             ds.sem_perm.uid = 0;
             return semctl(got, 0, IPC_SET, &ds) == 0 ? 0 : 3;
           }
           return 4;
         }) == 0;
}

// The creator of the lock's set stops (a Ctrl-Z, a debugger) right after
// making it, or at its first value; or a taker stops between its look at
// that set and its take. A second taker waits for the first value in vain,
// removes the set, and takes its own; the local user makes sets until one
// gets the removed set's id. The stopped process, let go, finds the set it
// looked at gone and waits for the taker like any other: it never holds
// the lock beside it, neither through a first value nor a take on the
// user's set.
TEST_F(BootLock, AProcessStoppedAtTheLocksNewSetNeverHoldsBesideAnother) {
  const struct {
    const char *name;
    StopAt creatorAt;
    bool lookerStops;
  } cases[] = {
      {"the creator, stopped right after making the set", StopAt::kMade, false},
      {"the creator, stopped at its first value", StopAt::kFirstValue, false},
      {"a taker, stopped between its look and its take", StopAt::kMade, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLockSet();
    LockHolder creator(c.creatorAt);
    ASSERT_TRUE(creator.Stopped());
    int made = semget(0x9335808, 1, 0);
    ASSERT_GE(made, 0);
    std::optional<LockHolder> looker;
    if (c.lookerStops) {
      looker.emplace(StopAt::kTake);
      ASSERT_TRUE(looker->Stopped());
    }
    LockHolder &late = looker ? *looker : creator;
    LockHolder taker(StopAt::kNowhere);
    ASSERT_TRUE(taker.Holds(20000));
    int takers = semget(0x9335808, 1, 0);
    ASSERT_NE(takers, made);
    ASSERT_TRUE(UsersSetAt(made));
    late.Continue();
    EXPECT_TRUE(Eventually(
        [&late, takers] { return semctl(takers, 0, GETNCNT) == 1 || late.Holds(0); }));
    EXPECT_EQ(semctl(takers, 0, GETNCNT), 1) << "the stopped process does not wait for the taker";
    EXPECT_EQ(taker.GiveBack(), 0);
    EXPECT_TRUE(late.Holds(10000));
    EXPECT_EQ(late.GiveBack(), 0);
    EXPECT_EQ(SharedHolding()->overlapped, 0) << "two held the lock at once";
    EXPECT_EQ(semget(0x9335808, 1, 0), takers);
    EXPECT_EQ(SemValue(), 1);
    semctl(made, 0, IPC_RMID);
  }
}

// Processes of the local user that create a set at the lock's key whenever
// it is free, open to all, for as long as the object lives.
class KeyRacers {
 public:
  explicit KeyRacers(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        if (!testbed::DropToNobody()) _exit(127);
        for (;;) semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | 0666);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~KeyRacers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  // Waits until a set of theirs stands at the key.
  static bool TheirsStands() {
    for (int i = 0; i < 500; ++i) {
      struct semid_ds ds;
      int id = semget(0x9335808, 1, 0);
      if (id >= 0 && semctl(id, 0, IPC_STAT, &ds) == 0 && ds.sem_perm.cuid == testbed::kNobody) {
        return true;
      }
      usleep(2000);
    }
    return false;
  }

 private:
  std::vector<pid_t> pids_;
};

// One root writer: takes its lock form, marks its work in the shared log,
// works, marks the end and gives the lock back, a few times over.
pid_t StartWriter(char mark, int (*lock)(), int (*unlock)(), int go) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(60);
  char c;
  if (read(go, &c, 1) != 1) _exit(10);
  for (int round = 0; round < 3; ++round) {
    if (lock() != 0) _exit(1 + round);
    std::ofstream("/tmp/writers.log", std::ios::app) << mark << '+';
    usleep(150000);
    std::ofstream("/tmp/writers.log", std::ios::app) << mark << '-';
    unlock();
  }
  _exit(0);
}

int EfiLock() { return ZARNBootEfiLockSet(1); }
int EfiUnlock() { return ZARNBootEfiLockSet(0); }

// While the local user keeps taking the lock's key, the updater's lock form
// and another root program's (the EFI form, on the other partition) still
// share the one lock: their work never overlaps. Each take of root's set
// under the race succeeds, and once made root's set stays.
TEST_F(BootLock, UnderARaceAtTheKeyRootsWritersTakeTurns) {
  std::filesystem::remove(kBootMnt);  // an earlier test's link
  KeyRacers racers(4);
  ASSERT_TRUE(KeyRacers::TheirsStands());
  unlink("/tmp/writers.log");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t writers[2] = {StartWriter('E', EfiLock, EfiUnlock, go[0]),
                      StartWriter('U', ZARNBootPart2Lock, ZARNBootPart2Unlock, go[0])};
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  for (pid_t pid : writers) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  }
  close(go[0]);
  close(go[1]);
  std::string log = testbed::ReadFile("/tmp/writers.log");
  ASSERT_EQ(log.size(), 24u) << log;
  for (size_t i = 0; i < log.size(); i += 4) {
    EXPECT_TRUE(log[i + 1] == '+' && log[i + 3] == '-' && log[i] == log[i + 2])
        << "two writers at once: " << log;
  }
  EXPECT_EQ(SemValue(), 1);
  for (int round = 0; round < 10; ++round) {
    RemoveLockSet();
    ASSERT_TRUE(KeyRacers::TheirsStands());
    EXPECT_EQ(testbed::RunInChild([] {
                alarm(60);
                int id = -1;
                if (ZARNBootSemGet(&id) != 1) return 1;
                struct semid_ds ds;
                if (semctl(id, 0, IPC_STAT, &ds) != 0) return 2;
                if (ds.sem_perm.cuid != 0 || (ds.sem_perm.mode & 0777) != 0600) return 3;
                return semctl(id, 0, GETVAL) == 1 ? 0 : 4;
              }),
              0)
        << "round " << round;
    usleep(20000);
    struct semid_ds ds;
    int id = semget(0x9335808, 1, 0);
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.cuid, 0u) << "root's set was taken away";
  }
}

// The local user keeps the system's semaphore table full, so root's set
// cannot be made: the lock form tries for its bound (ZARN_BOOT_SEM_BOUND_MS;
// the last wait that fits in it may end up to the cap short of it), then
// fails without mounting and says why. It never mounts without the lock. Its
// tries say once that the set is not had, not once each.
TEST_F(BootLock, WithTheSemaphoreTableFullTheLockFormFailsWithoutMounting) {
  const char *const kSem = "/proc/sys/kernel/sem";
  umount2("/proc/sys/kernel", MNT_DETACH);
  std::string old = testbed::ReadFile(kSem);
  int semmsl, semmns, semopm;
  ASSERT_EQ(sscanf(old.c_str(), "%d %d %d", &semmsl, &semmns, &semopm), 3);
  testbed::WriteFile(kSem, std::to_string(semmsl) + " " + std::to_string(semmns) + " " +
                               std::to_string(semopm) + " 16\n");
  LayFlag();
  ASSERT_EQ(testbed::RunAsNobody([] {
              while (semget(IPC_PRIVATE, 1, 0600) >= 0) {
              }
              return errno == ENOSPC ? 0 : 1;
            }),
            0);
  testbed::LogCursor cursor;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(testbed::RunInChild([] {
              alarm(90);
              if (ZARNBootPart2Lock() != -1) return 1;
              if (Mounted(kBootMnt)) return 2;
              return ZARNBootPart2Unlock() == 0 && !Mounted(kBootMnt) ? 0 : 3;
            }),
            0);
  auto took = std::chrono::steady_clock::now() - begin;
  const std::chrono::milliseconds bound(ZARN_BOOT_SEM_BOUND_MS);
  EXPECT_GE(took, bound - std::chrono::milliseconds(ZARN_BOOT_SEM_RETRY_CAP_MS) -
                      std::chrono::seconds(1));
  EXPECT_LE(took, bound + std::chrono::seconds(15));
  auto lines = BootLockLines(cursor, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "failed to take the boot lock (the system's semaphore table is full): "
            "/dev/zarnboot2 not mounted");
  EXPECT_EQ(cursor.TextsOf("boot_sem_get"),
            (std::vector<std::string>{"boot lock semaphore not had (the system's semaphore table "
                                      "is full): trying again in " +
                                      std::to_string(ZARN_BOOT_SEM_FIRST_RETRY_MS) + " ms"}));
  EXPECT_EQ(semget(0x9335808, 1, 0), -1);
  umount2("/proc/sys/kernel", MNT_DETACH);
  testbed::WriteFile(kSem, old);
}

TEST(MTDInfo, ParametersAndDeviceFailures) {
  testbed::LogCursor cursor;
  unsigned char out[64];
  memset(out, 0xAA, sizeof out);
  auto *info = reinterpret_cast<struct mtd_info_user *>(out);
  EXPECT_EQ(ZARNMTDGetDeviceInfo("/dev/null", info, 31), -1);
  for (unsigned char b : out) ASSERT_EQ(b, 0xAA);
  EXPECT_EQ(ZARNMTDGetDeviceInfo(nullptr, info, 64), -1);
  EXPECT_EQ(ZARNMTDGetDeviceInfo("/dev/null", nullptr, 64), -1);
  EXPECT_EQ(ZARNMTDGetDeviceInfo("/dev/mtd0", info, 64), -1);
  // A device that is no MTD device refuses the query; the whole record was
  // cleared before it was asked.
  memset(out, 0xAA, sizeof out);
  EXPECT_EQ(ZARNMTDGetDeviceInfo("/dev/null", info, 64), -1);
  for (unsigned char b : out) ASSERT_EQ(b, 0);
  std::vector<std::string> texts;
  for (const testbed::LogRecord &r : cursor.Matching(
           [](const testbed::LogRecord &r) { return r.text.rfind("ZARNMTDGetDeviceInfo(", 0) == 0; },
           5)) {
    texts.push_back(r.text.substr(r.text.find("): ") + 3));
  }
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "parameter error");
  EXPECT_EQ(texts[2], "parameter error");
  EXPECT_EQ(texts[3], "fail to open mtd device, errno = 2");
  EXPECT_EQ(texts[4], "fail to get mtd size, errno = 25");
}

}  // namespace
