// Volume path parsing and folder creation on the sandbox's file systems.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "ylibc_volume.h"

namespace {

namespace fs = std::filesystem;

// A supported path returns 1 and fills both the number and the kind, and a bare prefix gives
// number 0 ("/volume", "/volumeUSBabc"). Letters straight after /volume or after an expansion
// number, a snapshot suffix, or a path not starting at /volume all return 0.
TEST(ZARNVolumePathParse, KindAndNumber) {
  const struct {
    const char* path;
    int result, num, type;
  } cases[] = {
      {"/volume1/share/file", 1, 1, VOLUME_PATH_INTERNAL},
      {"/volume", 1, 0, VOLUME_PATH_INTERNAL},
      {"/volume12", 1, 12, VOLUME_PATH_INTERNAL},
      {"/volumeX3", 1, 3, VOLUME_PATH_EXPANSION},
      {"/volumeUSB2/usbshare1-1/x", 1, 2, VOLUME_PATH_USB},
      {"/volumeUSBabc", 1, 0, VOLUME_PATH_USB},
      {"/volumeSATA1/satashare", 1, 1, VOLUME_PATH_SATA},
      {"/volumeGluster4/x", 1, 4, VOLUME_PATH_GLUSTER},
      {"/volumeabc", 0, -5, -5},
      {"/volumeX3abc", 0, -5, -5},
      {"/volume1.snap_2/x", 0, -5, -5},
      {"/tmp/volume1", 0, -5, -5},
  };
  testbed::LogCursor log;
  for (const auto& c : cases) {
    // Seeded with -5 so the rows that return 0 show that the parser leaves v unwritten.
    VOLUME_PATH_NUM v = {-5, -5};
    EXPECT_EQ(ZARNVolumePathParse(c.path, &v), c.result) << c.path;
    EXPECT_EQ(v.num, c.num) << c.path;
    EXPECT_EQ(v.type, c.type) << c.path;
  }
  // The four refused rows each log one line, in table order, so the first line names /volumeabc.
  auto lines = log.TextsOf("volume_path_parse", 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "NOT supported volume path: /volumeabc");
  // Missing arguments return -1 and set an error code, unlike an unsupported path, which returns
  // 0.
  EXPECT_EQ(ZARNVolumePathParse(nullptr, nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

// The root is the volume folder with any snapshot suffix kept, and for USB and SATA also the share
// folder beneath it. usbshareA is kept but satashareB is refused. The 9000-letter share is cut to
// 107 letters, which makes a root of 20 + 107 = 127 characters.
TEST(ZARNVolumePathParseEx, RootFolders) {
  const struct {
    std::string path;
    std::string root;  // "" when the path has no known shape
    int type;
  } cases[] = {
      {"/volume1.snap_3/dir/f", "/volume1.snap_3", VOLUME_PATH_INTERNAL},
      {"/volume1/share", "/volume1", VOLUME_PATH_INTERNAL},
      {"/volume1", "/volume1", VOLUME_PATH_INTERNAL},
      {"/volume12abc", "/volume12", VOLUME_PATH_INTERNAL},
      {"/volumeGluster2/x", "/volumeGluster2", VOLUME_PATH_GLUSTER},
      {"/volumeX3/x", "/volumeX3", VOLUME_PATH_EXPANSION},
      {"/volumeUSB1/usbshare1-2/dir", "/volumeUSB1/usbshare1-2", VOLUME_PATH_USB},
      {"/volumeUSB1/usbshareA/dir", "/volumeUSB1/usbshareA", VOLUME_PATH_USB},
      {"/volumeSATA1/satashare2-1/d", "/volumeSATA1/satashare2-1", VOLUME_PATH_SATA},
      {"/volumeSATA1/satashare/d", "/volumeSATA1/satashare", VOLUME_PATH_SATA},
      {"/volumeSATA/satashare1-3/d", "/volumeSATA/satashare1-3", VOLUME_PATH_SATA},
      {"/volumeSATA/satashare", "/volumeSATA/satashare", VOLUME_PATH_SATA},
      {"/volumeUSB1/" + std::string(200, 'u'), "", 0},
      // A share name longer than any buffer is read bounded and the root cut.
      {"/volumeUSB1/usbshare" + std::string(9000, 'u') + "/d",
       "/volumeUSB1/usbshare" + std::string(107, 'u'), VOLUME_PATH_USB},
      {"/volumeSATA1/satashareB/d", "", 0},
      {"/tmp/x", "", 0},
  };
  for (const auto& c : cases) {
    VOLUME_PATH_ROOT r = {};
    // Cleared before each call, so the check below shows that an unrecognised path fails with -1
    // without setting any error code.
    YLIBCErrSet(0, nullptr, 0);
    int rc = ZARNVolumePathParseEx(c.path.c_str(), &r);
    EXPECT_EQ(rc, c.root.empty() ? -1 : 0) << c.path.substr(0, 40);
    EXPECT_EQ(YLIBCErrGet(), 0);
    if (!c.root.empty() && rc == 0) {
      EXPECT_EQ(r.szRoot, c.root);
      EXPECT_EQ(r.type, c.type);
    }
  }
}

// Each test starts from an empty /tmp/mk, so folders, files and the link left by another test are
// gone.
class MkdirP : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all("/tmp/mk");
    fs::create_directories("/tmp/mk");
  }
};

// The arguments after &end are the replace flag, uid, gid and mode; -1 leaves ownership or mode to
// the system. Only the folders the call makes get the given owner and mode.
TEST_F(MkdirP, MakesMissingFoldersOnlyWithTheirOwnerAndMode) {
  ASSERT_EQ(chown("/tmp/mk", 1234, 1234), 0);
  chmod("/tmp/mk", 0700);
  // Under a umask of 077 a plain mkdir would give 0700, so the 0755 checked below shows that the
  // given mode wins over the mask.
  mode_t old = umask(077);
  std::string path = "/tmp/mk//a/b/";
  char* end = nullptr;
  EXPECT_EQ(ZARNFSMkdirP(path.c_str(), &end, 0, 0, 0, 0755), 0);
  EXPECT_EQ(end, path.c_str() + path.size() - 1) << "at the final separator";
  EXPECT_EQ(umask(old), 077u) << "umask restored";
  for (const char* made : {"/tmp/mk/a", "/tmp/mk/a/b"}) {
    struct stat st;
    ASSERT_EQ(stat(made, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
    EXPECT_EQ(st.st_uid, 0u);
  }
  struct stat st;
  stat("/tmp/mk", &st);
  EXPECT_EQ(st.st_uid, 1234u) << "an existing folder keeps its owner";
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // No owner and no mode: 0777 less the umask, the caller's ownership.
  old = umask(022);
  // Mode 0777 less umask 022 gives 0755.
  EXPECT_EQ(ZARNFSMkdirP("/tmp/mk/c/d", nullptr, 0, -1, -1, -1), 0);
  umask(old);
  stat("/tmp/mk/c/d", &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only a gid: the uid is the caller's.
  EXPECT_EQ(ZARNFSMkdirP("/tmp/mk/e", nullptr, 0, -1, 55, 0700), 0);
  stat("/tmp/mk/e", &st);
  EXPECT_EQ(st.st_gid, 55u);
  EXPECT_EQ(st.st_uid, geteuid());
  // The root always exists, so nothing is made and the call succeeds.
  EXPECT_EQ(ZARNFSMkdirP("/", &end, 0, 0, 0, 0755), 0);
  // A link to a folder counts as one.
  ASSERT_EQ(symlink("/tmp/mk/c", "/tmp/mk/l"), 0);
  EXPECT_EQ(ZARNFSMkdirP("/tmp/mk/l/new", nullptr, 0, -1, -1, -1), 0);
  EXPECT_TRUE(fs::is_directory("/tmp/mk/c/new"));
}

// endAt is where *end points after the call. 9 is just past "/tmp/mk/f", the file that blocks the
// path. 13 is the end of "/tmp/mk/f/sub", reached once replace lets the file give way to a folder.
TEST_F(MkdirP, FilesInTheWay) {
  testbed::WriteFile("/tmp/mk/f", "x");
  const struct {
    const char* path;
    int replace, result, err, code;
    size_t endAt;
  } cases[] = {
      {"/tmp/mk/f/sub", 0, -1, ENOTDIR, YLIBC_ERR_NOT_FOLDER, 9},
      {"/tmp/mk/f", 0, -1, EEXIST, YLIBC_ERR_EXISTS, 9},
      {"/tmp/mk/f/", 0, -1, EEXIST, YLIBC_ERR_EXISTS, 9},
      {"/tmp/mk/f/sub", 1, 0, 0, 0, 13},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    // errno and the error code are cleared so each row's values come from its own call.
    errno = 0;
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ZARNFSMkdirP(c.path, &end, c.replace, -1, -1, -1), c.result) << c.path;
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_EQ(YLIBCErrGet(), c.code) << c.path;
    EXPECT_EQ(end, c.path + c.endAt) << c.path;
  }
  EXPECT_TRUE(fs::is_directory("/tmp/mk/f/sub"));

  // A folder that cannot be made: a read-only file system.
  testbed::MountTmpfs("/tmp/mk/ro", 4096);
  ASSERT_EQ(system("mount -o remount,ro /tmp/mk/ro"), 0);
  // Making x on the read-only mount fails with YLIBC_ERR_MKDIR, and errno still holds EROFS for
  // the caller.
  EXPECT_EQ(ZARNFSMkdirP("/tmp/mk/ro/x/y", nullptr, 0, -1, -1, -1), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_MKDIR);
  EXPECT_EQ(errno, EROFS);

  testbed::LogCursor log;
  // An empty path and a null one are both refused; each logs one line naming the check that
  // failed, ending in a line feed.
  EXPECT_EQ(ZARNFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(ZARNFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
  EXPECT_EQ(log.TextsOf("fs_mkdir_p", 2),
            (std::vector<std::string>{"Invaild Argument (0 != *szPath)=[0]\n",
                                      "Invaild Argument (((void *)0) != szPath)=[0]\n"}));
}

}  // namespace
