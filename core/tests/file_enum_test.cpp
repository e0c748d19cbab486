// Folder listings over every kind of entry, section listings, and the
// pattern match beneath them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"

namespace {

const char* const kFolder = "/tmp/enum";

// Skips the first `from` items, which were in the list before the call, and sorts the rest because
// directory order is not fixed.
std::vector<std::string> Sorted(const YLIBSZLIST* list, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < list->nItem; ++i) out.push_back(list->item[i]);
  std::sort(out.begin(), out.end());
  return out;
}

class FileEnumDir : public ::testing::Test {
 protected:
  // Creates one entry of each kind: regular files, links to a file and to a folder, a dangling
  // link, a fifo, a character device and a Unix socket.
  static void SetUpTestSuite() {
    std::filesystem::create_directories(std::string(kFolder) + "/sub");
    testbed::WriteFile(std::string(kFolder) + "/a.cfg", "");
    testbed::WriteFile(std::string(kFolder) + "/b.cfg.bak", "");
    ASSERT_EQ(symlink("a.cfg", "/tmp/enum/lnk.cfg"), 0);
    ASSERT_EQ(symlink("sub", "/tmp/enum/lnkdir"), 0);
    ASSERT_EQ(symlink("nothing", "/tmp/enum/dead"), 0);
    ASSERT_EQ(mkfifo("/tmp/enum/fifo", 0644), 0);
    ASSERT_EQ(mknod("/tmp/enum/dev", S_IFCHR | 0666, makedev(1, 3)), 0);
    // bind creates the socket's entry in the folder; closing the descriptor leaves that entry in
    // place.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/tmp/enum/sock");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(sock);
  }
};

// Links count as their target's kind: lnk.cfg is a file and lnkdir a folder. The dangling link,
// fifo, device and socket are never listed. Flags 0 takes both files and folders.
TEST_F(FileEnumDir, TakesFoldersAndRegularFilesOnly) {
  const struct {
    int flags;
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {0, nullptr, {"a.cfg", "b.cfg.bak", "lnk.cfg", "lnkdir", "sub"}},
      {YLIBC_ENUM_FILES, nullptr, {"a.cfg", "b.cfg.bak", "lnk.cfg"}},
      {YLIBC_ENUM_FOLDERS, nullptr, {"lnkdir", "sub"}},
      {YLIBC_ENUM_FILES | YLIBC_MATCH_SUFFIX, ".cfg", {"a.cfg", "lnk.cfg"}},
      {YLIBC_MATCH_PREFIX | YLIBC_MATCH_NOCASE, "LNK", {"lnk.cfg", "lnkdir"}},
  };
  for (const auto& c : cases) {
    YLIBSZLIST* list = YLIBCSzListAlloc(0);
    // Three names already in the list show that the call appends. The result counts the whole
    // list, e.g. 3 + 3 = 6 for YLIBC_ENUM_FILES.
    for (const char* t : {"x", "y", "z"}) YLIBCSzListPush(&list, t);
    int n = YLIBCFileEnumDir(kFolder, c.pattern, &list, c.flags);
    EXPECT_EQ(n, int(3 + c.names.size())) << "flags " << c.flags;
    EXPECT_EQ(Sorted(list, 3), c.names) << "flags " << c.flags;
    YLIBCSzListFree(list);
  }
}

TEST_F(FileEnumDir, FailuresAreReportedNotShortCounts) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  EXPECT_EQ(YLIBCFileEnumDir("/tmp/no-such-folder", nullptr, &list, 0), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OPEN);
  // Flags of -1 are refused as bad parameters.
  EXPECT_EQ(YLIBCFileEnumDir(kFolder, nullptr, &list, -1), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  // A list that cannot take one more name: every push fails.
  int realSize = list->cbSize;
  // Claiming the list is at its largest size with no free room makes every push fail. The result
  // is then -1 with an out-of-memory code, not a shorter count.
  list->cbSize = INT_MAX;
  list->cbFree = 0;
  EXPECT_EQ(YLIBCFileEnumDir(kFolder, nullptr, &list, 0), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(list->nItem, 0);
  // The real size is restored so YLIBCSzListFree sees the true allocation.
  list->cbSize = realSize;
  YLIBCSzListFree(list);
}

TEST(FileEnumSection, ListsTheBracketedNames) {
  const char* path = "/tmp/sections.conf";
  // Only a line that starts with '[' and ends with ']' after trailing blanks counts, and inner
  // blanks are kept. "[a]b", "#[c]" and " [d]" are passed over, and the last line counts without a
  // newline.
  testbed::WriteFile(path, "[general]\nk=v\n[ x ]  \n[a]b\n#[c]\n [d]\n[last]");
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  EXPECT_EQ(YLIBCFileEnumSection(path, &list), 3);
  ASSERT_EQ(list->nItem, 3);
  EXPECT_STREQ(list->item[0], "general");
  EXPECT_STREQ(list->item[1], " x ");
  EXPECT_STREQ(list->item[2], "last");

  // A section line of 1024 bytes or more ends the listing without a record.
  testbed::WriteFile(path, "[" + std::string(1100, 's') + "]\n");
  // An arbitrary prior code that the overlong line must leave in place.
  YLIBCErrSet(0x4242, "before", 1);
  EXPECT_EQ(YLIBCFileEnumSection(path, &list), -1);
  EXPECT_EQ(YLIBCErrGet(), 0x4242);

  EXPECT_EQ(YLIBCFileEnumSection("/tmp/none.conf", &list), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OPEN);
  // A read error is a failure, not a short list.
  EXPECT_EQ(YLIBCFileEnumSection("/tmp", &list), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_READ);
  YLIBCSzListFree(list);
}

// Flags 0 matches anywhere, and PREFIX with SUFFIX requires both. A trailing newline is ignored
// for the suffix. Lines starting with '#' or ';' never match. An empty pattern matches any other
// line. With NOCASE, ß matches SS.
TEST(FileLineMatch, PrefixSuffixAnywhereAndCase) {
  const struct {
    const char* text;
    const char* pattern;
    int flags;
    int result;
  } cases[] = {
      {"a.cfg", ".cfg", YLIBC_MATCH_SUFFIX, 1},
      {"a.cfg\n", ".cfg", YLIBC_MATCH_SUFFIX, 1},
      {"a.cfg.bak", ".cfg", YLIBC_MATCH_SUFFIX, 0},
      {"cfg", ".cfg", YLIBC_MATCH_SUFFIX, 0},
      {"abc", "a", YLIBC_MATCH_PREFIX, 1},
      {"bac", "a", YLIBC_MATCH_PREFIX, 0},
      {"bac", "a", YLIBC_MATCH_PREFIX | YLIBC_MATCH_SUFFIX, 0},
      {"bac", "a", 0, 1},
      {"abc", "ABC", YLIBC_MATCH_NOCASE, 1},
      {"abc", "ABC", 0, 0},
      {"straße.cfg", "STRASSE", YLIBC_MATCH_PREFIX | YLIBC_MATCH_NOCASE, 1},
      // U+0390 upper-cases to six bytes from two: the pattern must not be
      // cut to the empty text, which would match anything.
      {"abc", "\xCE\x90", YLIBC_MATCH_NOCASE, 0},
      {"x\xCE\x90", "\xCE\x90", YLIBC_MATCH_NOCASE | YLIBC_MATCH_SUFFIX, 1},
      {"abc", "", 0, 1},
      {"#abc", "", 0, 0},
      {";abc", "a", 0, 0},
      {"\xC3\x28", "a", YLIBC_MATCH_NOCASE, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(YLIBCFileLineMatch(c.text, c.pattern, c.flags), c.result)
        << testing::PrintToString(c.text) << " " << c.pattern << " " << c.flags;
  }
  // A null pattern gives 0 rather than a match, and records bad parameters.
  EXPECT_EQ(YLIBCFileLineMatch("a", nullptr, 0), 0);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
