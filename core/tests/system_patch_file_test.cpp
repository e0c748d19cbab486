// Listing the extra files of an update package folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "ylibc_system.h"

namespace {

namespace fs = std::filesystem;
const char* const kPkg = "/tmp/patch";

void Lay(const std::vector<std::string>& files) {
  fs::remove_all(kPkg);
  fs::create_directories(std::string(kPkg) + "/packages");
  for (const std::string& f : files) testbed::WriteFile(std::string(kPkg) + "/" + f, "x");
}

std::vector<std::string> Names(char rows[][ZARN_PATCH_FILE_ROW], int count) {
  std::vector<std::string> out(rows, rows + count);
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kFixed = {"hda1.tgz",      "indexdb.txz",  "zarnhdpack_img.txz",
                                         "checksum.zarn", "Zarnwick.sig", "RedBoot.msys"};

TEST(SystemPatchFileGet, ListsRegularFilesBesidesTheFixedMembers) {
  char rows[32][ZARN_PATCH_FILE_ROW];
  int count = -1;
  Lay(kFixed);
  EXPECT_EQ(ZARNSystemPatchFileGet(kPkg, rows, sizeof rows, &count), 0);
  EXPECT_EQ(count, 0);

  std::vector<std::string> files = kFixed;
  files.insert(files.end(), {"zImage", "rd.bin", std::string(63, 'l')});
  Lay(files);
  ASSERT_EQ(symlink("zImage", "/tmp/patch/link"), 0);
  EXPECT_EQ(ZARNSystemPatchFileGet(kPkg, rows, sizeof rows, &count), 0);
  EXPECT_EQ(Names(rows, count), (std::vector<std::string>{std::string(63, 'l'), "rd.bin", "zImage"}));

  // Too little room for the three names: the names that fit are kept, and
  // the call says so.
  const struct {
    const char* name;
    int capacity;
    int count;
  } tooSmall[] = {
      {"room for two names", 2 * ZARN_PATCH_FILE_ROW, 2},
      // A capacity that is no multiple of a row never lets a row overrun it.
      {"room for two names and a part of a row", 2 * ZARN_PATCH_FILE_ROW + 10, 2},
      {"a negative capacity", -ZARN_PATCH_FILE_ROW, 0},
  };
  for (const auto& c : tooSmall) {
    testbed::LogCursor log;
    count = -1;
    EXPECT_EQ(ZARNSystemPatchFileGet(kPkg, rows, c.capacity, &count), -7) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(log.TextsOf("system_patch_file_get", 1),
              std::vector<std::string>{"not enough space for rgszPathInfo[][]"})
        << c.name;
  }
}

TEST(SystemPatchFileGet, RefusesWhatItCannotListWhole) {
  char rows[4][ZARN_PATCH_FILE_ROW];
  int count = 9;
  testbed::LogCursor log;
  EXPECT_EQ(ZARNSystemPatchFileGet("/tmp/no-such-package", rows, sizeof rows, &count), -5);
  EXPECT_EQ(ZARNSystemPatchFileGet(nullptr, rows, sizeof rows, &count), -1);
  EXPECT_EQ(ZARNSystemPatchFileGet(kPkg, rows, 0, &count), -1);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(log.TextsOf("system_patch_file_get", 3),
            (std::vector<std::string>{"failed to open /tmp/no-such-package directory",
                                      "parameter cannot be NULL", "parameter cannot be NULL"}));
  // A name too long for its row is not cut into another file's name.
  Lay({std::string(64, 'n')});
  EXPECT_EQ(ZARNSystemPatchFileGet(kPkg, rows, sizeof rows, &count), -7);
  EXPECT_EQ(count, 0);
}

}  // namespace
