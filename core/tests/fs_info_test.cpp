// Mounted file systems for real: ext4 and ext3 images on loop devices and a
// sized tmpfs, and a mount table laid over /proc for the types named only.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_fs_info.h"
#include "ylibc_list.h"

namespace {

// system returns the shell's status, so any command that exits nonzero fails the assertion with
// the command shown.
void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

YLIBSZLIST* List(const std::vector<std::string>& items) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  // Push takes the list's address, so the pointer returned is whatever Push left there.
  for (const std::string& s : items) YLIBCSzListPush(&list, s.c_str());
  return list;
}

// The mounts are made once for all tests: ext4 read-write on /volume1, ext3 read-only on /volume2,
// and a 1 MiB tmpfs on /volumeUSB1, while /tmp/plain stays an ordinary folder.
class FsInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Shell("mkdir -p /volume1 /volume2 /volumeUSB1 /tmp/plain");
    Shell("truncate -s 8M /tmp/v1.img && mkfs.ext4 -q -F /tmp/v1.img");
    Shell("truncate -s 8M /tmp/v2.img && mkfs.ext3 -q -F /tmp/v2.img");
    // util-linux attaches loop mounts with autoclear: unmounting detaches.
    Shell("mount -o loop /tmp/v1.img /volume1");
    Shell("mount -t ext3 -o loop,ro /tmp/v2.img /volume2");
    testbed::MountTmpfs("/volumeUSB1", 1 << 20);
  }
  static void TearDownTestSuite() {
    // MNT_DETACH unmounts even a busy mount, and unmounting also frees the loop devices.
    for (const char* m : {"/volume1", "/volume2", "/volumeUSB1"}) umount2(m, MNT_DETACH);
  }
};

TEST_F(FsInfo, RecordsOfRealMounts) {
  YLIBSZLIST* list = List({"/volumeUSB1", "/tmp/plain", "/volume2", "/volume1"});
  FS_INFO** info = nullptr;
  // The count is of mount points found (3 of 4), but the array has one slot per input item, in
  // input order, with null where the path is not a mount.
  ASSERT_EQ(FSInfoGetAll(list, &info), 3);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info[1], nullptr) << "not a mount point";
  ASSERT_NE(info[0], nullptr);
  EXPECT_STREQ(info[0]->szMountPoint, "/volumeUSB1");
  EXPECT_EQ(info[0]->fsType, FS_TYPE_EXT3) << "tmpfs counts with ext3";
  // The tmpfs total matches the size it was mounted with, 1 << 20 bytes.
  EXPECT_EQ(info[0]->cbTotal, 1u << 20);
  EXPECT_EQ(info[0]->access, FS_ACCESS_RW);
  ASSERT_NE(info[2], nullptr);
  EXPECT_EQ(info[2]->fsType, FS_TYPE_EXT3);
  EXPECT_EQ(info[2]->access, FS_ACCESS_RO);
  ASSERT_NE(info[3], nullptr);
  EXPECT_EQ(info[3]->fsType, FS_TYPE_EXT4) << "named ext4 though its magic is ext2's";
  EXPECT_EQ(std::string(info[3]->szDevice).rfind("/dev/loop", 0), 0u) << info[3]->szDevice;
  EXPECT_GT(info[3]->cbTotal, info[3]->cbAvail);
  EXPECT_GT(info[3]->cInodeTotal, info[3]->cInodeFree);
  // A path inside the mount reports that file system's free space, the same as the record for
  // /volume1.
  EXPECT_EQ(ZARNFSGetFSAvailSize("/volume1/lost+found"), info[3]->cbAvail);
  // Each record is freed by itself, and then the array with free.
  for (int i = 0; i < 4; ++i) FSInfoFree(info[i]);
  free(info);
  YLIBCSzListFree(list);

  // Mounted over itself: one record, of the later mount.
  testbed::MountTmpfs("/volumeUSB1", 2 << 20);
  FS_INFO* one = nullptr;
  EXPECT_EQ(FSInfoGet("/volumeUSB1", &one), 1);
  ASSERT_NE(one, nullptr);
  // Only the top mount is reported, so the total is the second tmpfs's 2 MiB.
  EXPECT_EQ(one->cbTotal, 2u << 20);
  FSInfoFree(one);
  // Without MNT_DETACH only the top mount goes, so the 1 MiB tmpfs stays for the later tests.
  umount2("/volumeUSB1", 0);

  EXPECT_EQ(FSInfoGet("/tmp/plain", &one), 0);
  EXPECT_EQ(one, nullptr);
  YLIBSZLIST* empty = List({});
  // An empty list returns 0 yet still hands back an array that the caller must free.
  EXPECT_EQ(FSInfoGetAll(empty, &info), 0);
  EXPECT_NE(info, nullptr);
  free(info);
  YLIBCSzListFree(empty);
  EXPECT_EQ(ZARNFSGetFSAvailSize("/no/such/path"), 0u);
}

TEST_F(FsInfo, PathEnumFilters) {
  YLIBSZLIST* list = List({"first"});
  FS_PATH_FILTER rw = {"/volume", FS_PATH_FILTER_RW};
  // The filter keeps only read-write mounts whose path starts with "/volume", appending them after
  // the existing "first" item; read-only /volume2 is left out.
  ASSERT_EQ(ZARNFSPathEnum(&rw, &list), 0);
  EXPECT_EQ(std::vector<std::string>(list->item, list->item + list->nItem),
            (std::vector<std::string>{"first", "/volume1", "/volumeUSB1"}));
  YLIBCSzListFree(list);
  list = List({});
  FS_PATH_FILTER ro = {nullptr, FS_PATH_FILTER_RO};
  // With no prefix, the read-only filter yields /volume2 alone.
  ASSERT_EQ(ZARNFSPathEnum(&ro, &list), 0);
  EXPECT_EQ(std::vector<std::string>(list->item, list->item + list->nItem),
            std::vector<std::string>{"/volume2"});
  YLIBCSzListFree(list);
  // The cursor is taken just before the four null calls, so Since(4) reads their records in call
  // order.
  testbed::LogCursor log;
  EXPECT_EQ(ZARNFSPathEnum(nullptr, nullptr), -1);
  EXPECT_EQ(FSInfoGetAll(nullptr, nullptr), -1);
  EXPECT_EQ(FSInfoGet(nullptr, nullptr), -1);
  EXPECT_EQ(ZARNFSGetFSAvailSize(nullptr), 0u);
  auto records = log.Since(4);
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(testbed::AfterModulePrefix(records[0].text, "fs_path_enum"), "bad parameter");
  EXPECT_EQ(records[0].Level(), LOG_DEBUG);
  EXPECT_EQ(testbed::AfterModulePrefix(records[1].text, "fs_info_get"),
            "null input found in FSInfoGetAll()");
  EXPECT_EQ(testbed::AfterModulePrefix(records[2].text, "fs_info_get"), "bad parameter");
  // This function's line starts with its own name and parentheses, not the module prefix used by
  // the others.
  EXPECT_EQ(records[3].text.find("fs_get_fs_avail_size("), 0u) << records[3].text;
  EXPECT_NE(records[3].text.find(")bad parameter"), std::string::npos);
}

// The child sees a mount table of our own over real mount points, so that
// types which only their name tells apart can be shown.
int WithMountTable(const std::string& table, const std::function<int()>& body) {
  return testbed::RunInChild([&] {
    // Inside the child, the mount namespace is unshared and made private so nothing propagates
    // back, then a tmpfs over /proc lets /proc/mounts be written; 100 marks a setup failure, apart
    // from the body's own codes.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
      return 100;
    }
    testbed::WriteFile("/proc/mounts", table);
    return body();
  });
}

TEST_F(FsInfo, TypesByNameEachEntryByItself) {
  std::string table =
      "a /volume1 aufs rw 0 0\n"
      "r /volumeUSB1 fuse.zarnrvltvfs rw,corrupt 0 0\n"
      "g /volume2 fuse.gvfsd-fuse ro 0 0\n"
      "t /tmp something rw 0 0\n"
      "n /dev fuse.ntfs rw 0 0\n";
  int rc = WithMountTable(table, [] {
    YLIBSZLIST* list = List({"/tmp", "/volume2", "/volumeUSB1", "/volume1", "/dev"});
    FS_INFO** info = nullptr;
    int step = 1;
    if (FSInfoGetAll(list, &info) != 4) return step;
    // Entries follow the list order. The unknown type "something" counts as ext3, the "corrupt"
    // option makes the rw entry read-only, and aufs yields no record, which is why the count is 4.
    const int want[] = {FS_TYPE_EXT3, FS_TYPE_GVFS, FS_TYPE_ZARNRVLTVFS, -1, FS_TYPE_NTFS};
    const int access[] = {FS_ACCESS_RW, FS_ACCESS_RO, FS_ACCESS_RO, 0, FS_ACCESS_RW};
    for (int i = 0; i < 5; ++i) {
      // step tells which check failed: 1 for the count, then 2 to 6 for each entry.
      ++step;
      if (want[i] < 0 ? info[i] != nullptr
                      : info[i] == nullptr || info[i]->fsType != want[i] || info[i]->access != access[i]) {
        return step;
      }
    }
    YLIBSZLIST* paths = List({});
    // With a null filter, enumeration of this table gives 4 paths, with /volumeUSB1 first.
    if (ZARNFSPathEnum(nullptr, &paths) != 0 || paths->nItem != 4 ||
        std::string(paths->item[0]) != "/volumeUSB1") {
      return 20;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
