// Writing an image over an existing target and reading it back, on real
// files: what lands in the target, the shared progress figure, and the log
// line of each failure. And the copy that stands in for a rename across file
// systems: what it keeps of a file besides its bytes.
#include <gtest/gtest.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "acl_value.h"
#include "loop_disk.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_copy.h"
#include "updater_durable.h"
#include "updater_tree.h"

namespace {

using acl_value::Acl;
using acl_value::Entry;
using acl_value::Obj;

const char kProgress[] = "/tmp/update.progress";
const std::string kDir = "/tmp/copy";

// The lines of this module, reduced to what follows "updater:<line>".
std::vector<std::string> Lines(const testbed::LogCursor &log, size_t atLeast) {
  static const std::regex prefix(R"(^updater:\d+)");
  std::vector<std::string> out;
  auto ours = [](const testbed::LogRecord &r) { return std::regex_search(r.text, prefix); };
  for (const testbed::LogRecord &r : log.Matching(ours, atLeast)) {
    EXPECT_EQ(r.Level(), LOG_ERR) << r.text;
    out.push_back(std::regex_replace(r.text, prefix, ""));
  }
  return out;
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
    std::filesystem::remove(kProgress);
    gUpdtCopyJob = {0, 0, 0};
  }
  static std::string At(const char *name) { return kDir + "/" + name; }
};

TEST_F(Copy, AnImageIsWrittenOverTheTargetsStartAndReadBack) {
  testbed::WriteFile(At("img"), "0123456789");
  testbed::WriteFile(At("part"), std::string(16, 'x'));
  gUpdtCopyJob.bytesTotal = 20;  // the copy and its verification
  testbed::LogCursor log;

  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), 10, 4), 0);
  EXPECT_EQ(testbed::ReadFile(At("part")), "0123456789xxxxxx");
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 10u);
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:80:      ");

  // The target is longer than the image: only the image's length is compared.
  ASSERT_EQ(UPDTVerifyFile(At("img").c_str(), At("part").c_str(), 10, 4), 0);
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 20u);
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:100:      ");
  EXPECT_TRUE(Lines(log, 0).empty());
}

// A source of another length than asked for is not the image the caller
// means: what was read is written, and the copy fails.
TEST_F(Copy, ASourceOfAnotherLengthFailsTheCopy) {
  testbed::WriteFile(At("img"), "0123456789");
  struct Case {
    int64_t expected;
    const char *line;
  } cases[] = {
      {20, "] only 10 bytes, 20 bytes needed: (0) Success."},
      {8, "] only 10 bytes, 8 bytes needed: (0) Success."},
  };
  for (const Case &c : cases) {
    testbed::WriteFile(At("part"), "");
    gUpdtCopyJob = {0, 0, 0};
    testbed::LogCursor log;
    EXPECT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), c.expected, 3), -1);
    EXPECT_EQ(testbed::ReadFile(At("part")), "0123456789");
    EXPECT_EQ(gUpdtCopyJob.bytesDone, 10u);
    EXPECT_FALSE(std::filesystem::exists(kProgress)) << "no job total, no figure";
    EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTCopyFile) read file [" + At("img") +
                                                       c.line});
    testbed::LogCursor verifyLog;
    EXPECT_EQ(UPDTVerifyFile(At("img").c_str(), At("part").c_str(), c.expected, 3), -1);
    EXPECT_EQ(Lines(verifyLog, 1), std::vector<std::string>{
                                       "(UPDTVerifyFile) read file [" + At("img") + c.line});
  }
}

// The figure is rewritten only when it moves: a copy of 100 small blocks
// writes each of the 41 figures from 60 to 100 once.
TEST_F(Copy, TheFigureIsWrittenOncePerStep) {
  testbed::WriteFile(At("img"), std::string(400, 'i'));
  testbed::WriteFile(At("part"), "");
  testbed::WriteFile(kProgress, "");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Opens between the writes keep the kernel from folding equal events.
  ASSERT_GE(inotify_add_watch(watch, kProgress, IN_OPEN | IN_CLOSE_WRITE), 0);
  gUpdtCopyJob.bytesTotal = 400;
  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), At("part").c_str(), 400, 4), 0);
  int writes = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char *p = events; p < events + n;) {
      auto *event = reinterpret_cast<inotify_event *>(p);
      writes += (event->mask & IN_CLOSE_WRITE) != 0;
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(writes, 41);
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:100:      ");
}

TEST_F(Copy, AMismatchNamesTheOffsetOfItsBlock) {
  testbed::WriteFile(At("a"), "0123456789");
  testbed::WriteFile(At("b"), "01234X6789");
  gUpdtCopyJob.bytesTotal = 10;
  testbed::LogCursor log;
  EXPECT_EQ(UPDTVerifyFile(At("a").c_str(), At("b").c_str(), 10, 4), -1);
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 4u) << "only the matching first block counts";
  EXPECT_EQ(testbed::ReadFile(kProgress), "P:76:      ");
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTVerifyFile) compare file [" + At("a") +
                                                     "] vs [" + At("b") +
                                                     "] error at offset 0x4"});
}

TEST_F(Copy, EachFailureIsLoggedAndLeavesTheTargetAsFarAsItGot) {
  testbed::WriteFile(At("img"), "0123456789");
  testbed::WriteFile(At("short"), "0123");
  std::filesystem::create_directory(At("dir"));
  const std::string img = At("img"), missing = At("missing"), dir = At("dir");
  struct Case {
    bool verify;
    std::string first, second;
    std::string line;
  } cases[] = {
      {false, missing, img,
       "(UPDTCopyFile) open [" + missing + "] error: (2) No such file or directory."},
      {false, img, missing,
       "(UPDTCopyFile) open [" + missing + "] error: (2) No such file or directory."},
      {false, dir, At("short"), "(UPDTCopyFile) read file [" + dir + "] error: (21) Is a directory."},
      {true, img, missing,
       "(UPDTVerifyFile) open [" + missing + "] error: (2) No such file or directory."},
      {true, img, At("short"), "(UPDTVerifyFile) read file [" + At("short") + "] error: (0) Success."},
  };
  for (const Case &c : cases) {
    testbed::LogCursor log;
    auto run = c.verify ? UPDTVerifyFile : UPDTCopyFile;
    EXPECT_EQ(run(c.first.c_str(), c.second.c_str(), 10, 4), -1) << c.line;
    EXPECT_EQ(Lines(log, 1), std::vector<std::string>{c.line});
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing target is never created";
  EXPECT_EQ(testbed::ReadFile(At("short")), "0123");
}

TEST_F(Copy, AFullTargetStopsTheCopyAfterWhatFitted) {
  const std::string small = kDir + "/small";
  testbed::MountTmpfs(small, 4096);
  testbed::WriteFile(small + "/part", "");
  testbed::WriteFile(At("img"), std::string(3 * 4096, 'i'));
  testbed::LogCursor log;
  EXPECT_EQ(UPDTCopyFile(At("img").c_str(), (small + "/part").c_str(), 3 * 4096, 4096), -1);
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTCopyFile) write file [" + small +
                                                     "/part] error: (28) No space left on device."});
  EXPECT_EQ(testbed::ReadFile(small + "/part"), std::string(4096, 'i'));
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 4096u);
  umount(small.c_str());
}

TEST_F(Copy, UnusableArgumentsFailWithoutALog) {
  testbed::WriteFile(At("img"), "0123456789");
  std::string path = At("img");
  testbed::LogCursor log;
  for (auto run : {UPDTCopyFile, UPDTVerifyFile}) {
    EXPECT_EQ(run(nullptr, path.c_str(), 10, 4), -1);
    EXPECT_EQ(run(path.c_str(), nullptr, 10, 4), -1);
    EXPECT_EQ(run(path.c_str(), path.c_str(), 0, 4), -1);
    EXPECT_EQ(run(path.c_str(), path.c_str(), 10, 0), -1);
  }
  EXPECT_TRUE(Lines(log, 0).empty());
  EXPECT_EQ(gUpdtCopyJob.bytesDone, 0u);
}

// An ext4 file system on a loop device, with a pre-sized target whose
// first bytes lie at a known offset of the image, so that a test can look
// at, and change, what the device holds beneath the page cache.
class OnDevice : public Copy {
 protected:
  static constexpr size_t kSize = 64 * 1024;
  const std::string image_ = "/run/copy-disk.img";
  const std::string mount_ = "/run/copy-mnt";
  std::string target_ = mount_ + "/part";
  off_t physical_ = -1;
  std::unique_ptr<updater_test::LoopDisk> disk_;

  void SetUp() override {
    Copy::SetUp();
    disk_ = std::make_unique<updater_test::LoopDisk>(image_, 8192, "/run/copy-disk");
    ASSERT_TRUE(disk_->Ready());
    std::filesystem::create_directories(mount_);
    ASSERT_EQ(mount(disk_->Loop().c_str(), mount_.c_str(), "ext4", 0, nullptr), 0);
    testbed::WriteFile(target_, std::string(kSize, 'x'));
    sync();
    physical_ = FirstByteOnImage(target_);
    ASSERT_GE(physical_, 0);
    testbed::WriteFile(At("img"), std::string(kSize, 'n'));
  }
  void TearDown() override {
    umount2(mount_.c_str(), MNT_DETACH);
    disk_.reset();
  }
  // Where the file's first byte lies in the image (the loop maps it 1:1).
  static off_t FirstByteOnImage(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    alignas(fiemap) char buf[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto *map = reinterpret_cast<fiemap *>(buf);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 1;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
    if (fd >= 0) close(fd);
    return ok ? static_cast<off_t>(map->fm_extents[0].fe_physical) : -1;
  }
  std::string OnImage(size_t count) const {
    std::string bytes(count, '\0');
    int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = pread(fd, bytes.data(), count, physical_);
    close(fd);
    return n == static_cast<ssize_t>(count) ? bytes : "<unreadable>";
  }
  void ChangeOnImage(off_t at, char byte) const {
    int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, &byte, 1, physical_ + at), 1);
    close(fd);
  }
};

TEST_F(OnDevice, TheCopiedImageIsOnTheDeviceWhenTheCopyReturns) {
  ASSERT_EQ(UPDTCopyFile(At("img").c_str(), target_.c_str(), kSize, 4096), 0);
  EXPECT_EQ(OnImage(kSize), std::string(kSize, 'n'));
}

// The target reads back right through the page cache; only the device can
// say whether the image landed.
TEST_F(OnDevice, TheVerificationReadsTheDeviceNotTheCache) {
  testbed::WriteFile(target_, std::string(kSize, 'n'));
  sync();
  physical_ = FirstByteOnImage(target_);
  ASSERT_EQ(testbed::ReadFile(target_), std::string(kSize, 'n')) << "now cached";
  ChangeOnImage(5000, 'X');
  testbed::LogCursor log;
  EXPECT_EQ(UPDTVerifyFile(At("img").c_str(), target_.c_str(), kSize, 4096), -1);
  EXPECT_EQ(Lines(log, 1), std::vector<std::string>{"(UPDTVerifyFile) compare file [" + At("img") +
                                                     "] vs [" + target_ +
                                                     "] error at offset 0x4096"});
}

// A payload moved across file systems, from a package folder on the
// sandbox's /tmp (a tmpfs that takes every attribute) to a volume of the
// kind a row names: a file with a user's attribute, a file capability and
// an access ACL beside its set-id bits, and a folder with a user's
// attribute and a default ACL around a file of its own. The volume's own
// default ACL, where it takes one, must not reach the copies.
class Across : public Copy {
 protected:
  static constexpr uid_t kOwner = 1000;
  static constexpr uid_t kNamed = 1001;  // a user the ACLs name
  static constexpr gid_t kGroup = 100;
  const std::string pkg_ = kDir + "/pkg";
  const std::string vol_ = "/run/copy-vol";
  const std::string under_ = "/run/copy-under";
  std::string file_ = pkg_ + "/f";

  struct Meta {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::map<std::string, std::string> attributes;
  };

  void TearDown() override {
    umount2(vol_.c_str(), MNT_DETACH);
    umount2(under_.c_str(), MNT_DETACH);
  }

  // Lets kNamed in, beyond what the owning group has.
  static std::string NamedAcl(uint16_t group, uint16_t mask) {
    return Acl({Obj(ACL_USER_OBJ, 7), {ACL_USER, mask, kNamed}, Obj(ACL_GROUP_OBJ, group),
                Obj(ACL_MASK, mask), Obj(ACL_OTHER, 0)});
  }
  static std::string Capability() {
    vfs_cap_data cap{};
    cap.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
    cap.data[0].permitted = htole32(1u << CAP_NET_BIND_SERVICE);
    return std::string(reinterpret_cast<const char *>(&cap), XATTR_CAPS_SZ_2);
  }
  static void Set(const std::string &path, const char *name, const std::string &value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << name;
  }
  static void Own(const std::string &path, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static Meta MetaOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    Meta meta{st.st_uid, st.st_gid, st.st_mode & 07777, {}};
    char names[4096], value[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
      ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
      meta.attributes[names + at] = std::string(value, size > 0 ? static_cast<size_t>(size) : 0);
    }
    return meta;
  }

  // What the package holds; the metadata of f, d and d/inner.
  std::vector<Meta> Lay() {
    std::filesystem::remove_all(pkg_);
    std::filesystem::create_directories(pkg_ + "/d");
    testbed::WriteFile(file_, "file bytes");
    testbed::WriteFile(pkg_ + "/d/inner", "inner bytes");
    Own(file_, 06640);
    Set(file_, "user.note", "a note");
    Set(file_, "security.capability", Capability());  // after the owner, which drops it
    Set(file_, "system.posix_acl_access", NamedAcl(4, 6));
    Own(pkg_ + "/d/inner", 0600);
    Set(pkg_ + "/d/inner", "user.x", "inner");
    Own(pkg_ + "/d", 0750);
    Set(pkg_ + "/d", "user.tag", "a tag");
    Set(pkg_ + "/d", "system.posix_acl_default", NamedAcl(5, 5));
    return {MetaOf(file_), MetaOf(pkg_ + "/d"), MetaOf(pkg_ + "/d/inner")};
  }

  // The volume: a fresh mount of a file system of type, or a tmpfs seen
  // through a mount on which only the ids of idmap ("inside outside count"
  // lines) exist.
  void Mount(const char *type) {
    std::filesystem::create_directories(vol_);
    ASSERT_EQ(mount(type, vol_.c_str(), type, 0, nullptr), 0) << type;
  }
  void MountIdmapped(const char *idmap) {
    std::filesystem::create_directories(under_);
    std::filesystem::create_directories(vol_);
    ASSERT_EQ(mount("tmpfs", under_.c_str(), "tmpfs", 0, nullptr), 0);
    // The child tells when it has its namespace, and holds it until told.
    int entered[2], done[2];
    ASSERT_EQ(pipe2(entered, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      char byte = 1;
      close(done[1]);
      bool in = unshare(CLONE_NEWUSER) == 0 && write(entered[1], &byte, 1) == 1;
      _exit(in && read(done[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(entered[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(entered[0], &byte, 1), 1);
    close(entered[0]);
    std::string proc = "/proc/" + std::to_string(child);
    testbed::WriteFile(proc + "/uid_map", idmap);
    testbed::WriteFile(proc + "/gid_map", idmap);
    int ns = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    close(done[1]);
    waitpid(child, nullptr, 0);
    int tree = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, under_.c_str(),
                                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP;
    attr.userns_fd = static_cast<uint64_t>(ns);
    EXPECT_EQ(syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr), 0);
    EXPECT_EQ(syscall(SYS_move_mount, tree, "", AT_FDCWD, vol_.c_str(), MOVE_MOUNT_F_EMPTY_PATH),
              0);
    close(tree);
    close(ns);
  }

  void MoveBoth() {
    int from = open(pkg_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to = open(vol_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(UPDTMoveFileAt(from, pkg_.c_str(), "f", to, vol_.c_str(), "f"), 0);
    EXPECT_EQ(UPDTTreeMoveAcross(from, pkg_.c_str(), "d", to, vol_.c_str(), "d"), 0);
    close(from);
    close(to);
  }
};

// What the target cannot take is logged and left out, and the copy goes on:
// its bytes decide. Never wider than the source: a copy left root's loses
// its set-id bits, and without its ACL a file's group keeps only what the
// ACL gave the group.
TEST_F(Across, ACopyKeepsEveryAttributeTheTargetTakes) {
  const std::string f = "/tmp/copy/pkg/f";
  const std::string unsupported = " [Operation not supported]";
  const std::string overflow = " [Value too large for defined data type]";
  struct Row {
    const char *volume;
    std::function<void()> mount;
    bool attributesKept;
    uid_t uid;
    gid_t gid;
    mode_t fileMode;
    std::vector<std::string> lines;
  } rows[] = {
      {"tmpfs", [this] { Mount("tmpfs"); }, true, kOwner, kGroup, 06760, {}},
      {"ramfs (no attributes)", [this] { Mount("ramfs"); }, false, kOwner, kGroup,
       06740,
       {"cannot keep the attribute security.capability of " + f + unsupported,
        "cannot keep the attribute system.posix_acl_access of " + f + unsupported,
        "cannot keep the attribute system.posix_acl_default of d" + unsupported,
        "cannot keep the attribute user.note of " + f + unsupported,
        "cannot keep the attribute user.tag of d" + unsupported,
        "cannot keep the attribute user.x of inner" + unsupported}},
      {"tmpfs without the owner's id",
       [this] { MountIdmapped("0 0 1000\n1001 1001 1000\n"); }, true, 0, 0, 0760,
       {"cannot keep the owner of " + f + overflow, "cannot keep the owner of d" + overflow,
        "cannot keep the owner of inner" + overflow}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.volume);
    std::vector<Meta> before = Lay();
    ASSERT_EQ(before[0].mode, 06760u) << "the ACL's mask is the group bits";
    row.mount();
    if (row.attributesKept) Set(vol_, "system.posix_acl_default", NamedAcl(7, 7));
    testbed::LogCursor log;
    MoveBoth();
    std::vector<std::string> lines = log.TextsOf("updater_keep_meta", row.lines.size());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(testbed::ReadFile(vol_ + "/f"), "file bytes");
    EXPECT_EQ(testbed::ReadFile(vol_ + "/d/inner"), "inner bytes");
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_FALSE(std::filesystem::exists(pkg_ + "/d"));
    const std::string copies[] = {vol_ + "/f", vol_ + "/d", vol_ + "/d/inner"};
    const mode_t modes[] = {row.fileMode, 0750, 0600};
    for (size_t i = 0; i < 3; ++i) {
      Meta after = MetaOf(copies[i]);
      EXPECT_EQ(after.uid, row.uid) << copies[i];
      EXPECT_EQ(after.gid, row.gid) << copies[i];
      EXPECT_EQ(after.mode, modes[i]) << copies[i];
      auto kept = row.attributesKept ? before[i].attributes : std::map<std::string, std::string>{};
      EXPECT_EQ(after.attributes, kept) << copies[i];
    }
    TearDown();
  }
}

// Moves the folder d of the package to the volume, as staging moves a
// payload folder across file systems.
int MoveFolderAcross(const std::string &pkg, const std::string &vol) {
  int from = open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to = open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int moved = UPDTTreeMoveAcross(from, pkg.c_str(), "d", to, vol.c_str(), "d");
  close(from);
  close(to);
  return moved;
}

// Entries of every type copied onto a volume whose default ACL lets
// user 65534 in: none of them takes that entry, and a FIFO or device node,
// whose own ACL stays behind, gives its group only what the ACL gave it.
TEST_F(Across, NoCopiedEntryIsWiderThanItsSource) {
  const std::string d = pkg_ + "/d";
  auto fifo = [](const char *p) { return mkfifo(p, 0); };
  auto null = [](const char *p) { return mknod(p, S_IFCHR, makedev(1, 3)); };
  struct Row {
    const char *name;
    std::function<int(const char *)> make;
    mode_t mode;
    bool groupReads;  // an ACL: group r--, mask rw-, so the mode's group bits say rw-
    mode_t copied;
  } rows[] = {
      {"fifo", fifo, 0660, false, 0660},
      {"char", null, 0660, false, 0660},
      {"block", [](const char *p) { return mknod(p, S_IFBLK, makedev(7, 0)); }, 0660, false, 0660},
      {"file", [](const char *p) { return close(creat(p, 0)); }, 0660, false, 0660},
      {"folder", [](const char *p) { return mkdir(p, 0); }, 0770, false, 0770},
      {"linked",
       [](const char *p) { return mkdir(p, 0) | symlink("..", (p + std::string("/l")).c_str()); },
       0770, false, 0770},
      {"acl-fifo", fifo, 0760, true, 0740},
      {"acl-char", null, 0760, true, 0740},
  };
  std::filesystem::remove_all(pkg_);
  std::filesystem::create_directories(d);
  for (const Row &row : rows) {
    const std::string at = d + "/" + row.name;
    ASSERT_EQ(row.make(at.c_str()), 0) << at;
    Own(at, row.mode);
    if (row.groupReads) Set(at, "system.posix_acl_access", NamedAcl(4, 6));
  }
  Own(d, 0750);
  Mount("tmpfs");
  Set(vol_, "system.posix_acl_default",
      Acl({Obj(ACL_USER_OBJ, 7), {ACL_USER, 7, 65534}, Obj(ACL_GROUP_OBJ, 7), Obj(ACL_MASK, 7),
           Obj(ACL_OTHER, 0)}));
  EXPECT_EQ(MoveFolderAcross(pkg_, vol_), 0);
  for (const Row &row : rows) {
    Meta after = MetaOf(vol_ + "/d/" + row.name);
    EXPECT_EQ(after.mode, row.copied) << row.name;
    EXPECT_EQ(after.uid, kOwner) << row.name;
    EXPECT_TRUE(after.attributes.empty()) << row.name;
  }
  EXPECT_TRUE(MetaOf(vol_ + "/d").attributes.empty());
  EXPECT_EQ(std::filesystem::read_symlink(vol_ + "/d/linked/l"), "..");
}

// An access ACL that cannot be read (its block on the device is damaged)
// leaves the copy without it, and its group with nothing, as one that
// cannot be written would: the mode's group bits are the ACL's mask. Root's
// own file and FIFO: the kernel checks root's open of its own file against
// the owner's bits alone, so only the reading of the ACL fails.
TEST_F(Across, AnAclThatCannotBeReadNarrowsTheCopy) {
  const std::string image = "/run/copy-src.img";
  updater_test::LoopDisk disk(image, 8192, "/run/copy-src");
  ASSERT_TRUE(disk.Ready());
  std::filesystem::remove_all(pkg_);
  std::filesystem::create_directories(pkg_);
  auto mountPkg = [&] {
    ASSERT_EQ(mount(disk.Loop().c_str(), pkg_.c_str(), "ext4", 0, "errors=continue"), 0);
  };
  mountPkg();
  // Too many entries to lie in the inode: the ACL gets a block of its own.
  std::vector<Entry> entries{Obj(ACL_USER_OBJ, 6)};
  for (uint32_t id = 2000; id < 2024; ++id) entries.push_back({ACL_USER, 6, id});
  entries.insert(entries.end(), {Obj(ACL_GROUP_OBJ, 4), Obj(ACL_MASK, 6), Obj(ACL_OTHER, 0)});
  std::string acl = Acl(entries);
  std::filesystem::create_directory(pkg_ + "/d");
  testbed::WriteFile(pkg_ + "/d/f", "file bytes");
  ASSERT_EQ(mkfifo((pkg_ + "/d/p").c_str(), 0), 0);
  for (const char *name : {"/d/f", "/d/p"}) Set(pkg_ + name, "system.posix_acl_access", acl);
  ASSERT_EQ(umount(pkg_.c_str()), 0);
  // The blocks' magic numbers cleared, beneath every cache.
  std::string shown;
  {
    FILE *out = popen(("debugfs -R 'stat /d/f' " + image + " 2>/dev/null; debugfs -R 'stat /d/p' " +
                       image + " 2>/dev/null; dumpe2fs -h " + image + " 2>/dev/null").c_str(),
                      "r");
    char line[512];
    while (out != nullptr && fgets(line, sizeof line, out) != nullptr) shown += line;
    if (out != nullptr) pclose(out);
  }
  std::smatch size;
  ASSERT_TRUE(std::regex_search(shown, size, std::regex(R"(Block size:\s+(\d+))"))) << shown;
  static const std::regex aclBlock(R"(File ACL: (\d+))");
  int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  int damaged = 0;
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), aclBlock);
       it != std::sregex_iterator(); ++it, ++damaged) {
    const long block = std::stol((*it)[1]);
    ASSERT_NE(block, 0) << "the ACL lies in the inode";
    const char zeros[4] = {};
    ASSERT_EQ(pwrite(fd, zeros, sizeof zeros, block * std::stol(size[1])), 4);
  }
  close(fd);
  ASSERT_EQ(damaged, 2) << shown;
  fd = open(disk.Loop().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(ioctl(fd, BLKFLSBUF, 0), 0);
  close(fd);
  mountPkg();
  Mount("tmpfs");
  testbed::LogCursor log;
  EXPECT_EQ(MoveFolderAcross(pkg_, vol_), 0);
  std::vector<std::string> lines = log.TextsOf("updater_keep_meta", 3);
  std::sort(lines.begin(), lines.end());
  const std::string cause = " [Structure needs cleaning]";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "cannot read the attribute system.posix_acl_access of f" + cause,
                       "cannot read the attribute system.posix_acl_access of p" + cause,
                       "cannot read the attributes of f" + cause}));
  for (const char *name : {"/d/f", "/d/p"}) {
    Meta after = MetaOf(vol_ + name);
    EXPECT_EQ(after.mode, 0600u) << name;
    EXPECT_TRUE(after.attributes.empty()) << name;
  }
  EXPECT_EQ(testbed::ReadFile(vol_ + "/d/f"), "file bytes");
  umount2(pkg_.c_str(), MNT_DETACH);
}

// A copy that fails deep in a tree (out of descriptors, two a level) names
// the first UPDT_TREE_NAMED_MAX folders on the way up, then counts the rest
// in one line with the tree. The copy still fails, the package untouched
// and nothing left on the volume.
TEST_F(Across, ACopyThatFailsDeepInATreeLogsABoundedNumberOfLines) {
  constexpr int kDepth = 120;
  std::filesystem::remove_all(pkg_);
  std::filesystem::create_directories(pkg_);
  int at = open(pkg_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < kDepth && at >= 0; ++level) {
    ASSERT_EQ(mkdirat(at, "d", 0755), 0);
    ASSERT_EQ(fchownat(at, "d", 65534, 65534, 0), 0);
    int next = openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
  }
  close(at);
  Mount("tmpfs");
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // Room for a few dozen levels of the copy, and for the emptying of them.
  const int firstFree = open("/", O_PATH | O_CLOEXEC);
  close(firstFree);
  struct rlimit low = {static_cast<rlim_t>(firstFree + 60), was.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  testbed::LogCursor log;
  EXPECT_EQ(MoveFolderAcross(pkg_, vol_), -1);
  setrlimit(RLIMIT_NOFILE, &was);
  std::vector<std::string> lines = log.TextsOf("updater_tree", UPDT_TREE_NAMED_MAX + 1);
  ASSERT_EQ(lines.size(), UPDT_TREE_NAMED_MAX + 1u);
  for (int i = 0; i < UPDT_TREE_NAMED_MAX; ++i) {
    EXPECT_EQ(lines[i], "cannot copy d [Too many open files]");
  }
  std::smatch more;
  ASSERT_TRUE(std::regex_match(lines.back(), more,
                               std::regex(R"(cannot copy (\d+) more entries in (.*))")))
      << lines.back();
  EXPECT_GT(std::stoi(more[1]), 0);
  EXPECT_LT(std::stoi(more[1]) + UPDT_TREE_NAMED_MAX, kDepth);
  EXPECT_EQ(more[2], pkg_ + "/d");
  std::string chain = pkg_;
  for (int level = 0; level < kDepth; ++level) chain += "/d";
  EXPECT_TRUE(std::filesystem::is_directory(chain)) << "the package keeps its tree";
  EXPECT_TRUE(std::filesystem::is_empty(vol_)) << "the copy leaves nothing";
}

}  // namespace
