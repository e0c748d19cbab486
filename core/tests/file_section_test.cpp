// Sections of key="value" files, read one value at a time or whole into a
// string hash that keeps the file's order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testbed/files.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_hash.h"

namespace {

const char* const kProfile = "/tmp/profile.conf";

// The layout exercises each parsing rule: "top" sits before any section, [large] has a commented
// line, a spaced key with a trailing blank, a second vcpucore, and a key with no value.
const char* const kContent =
    "top=0\n"
    "[small]\n"
    "vram=\"512\"\n"
    "vcpucore=1\n"
    "[large]\n"
    "# vcpucore=99\n"
    "vcpucore = 8 \n"
    "zeta=1\n"
    "alpha=2\n"
    "vcpucore=9\n"
    "noval=\n"
    "long=12345678\n"
    "[priority]\n"
    "priority=large small\n";

// rc counts the value plus its NUL. "8" gives 2, "512" (quotes stripped) gives 4, and "large
// small" gives 12. long=12345678 needs 9 bytes, so size 8 fails and size 9 returns 9.
TEST(FileGetSectionValue, FindsTheKeyOnlyInsideItsSection) {
  testbed::WriteFile(kProfile, kContent);
  const struct {
    const char* section;
    const char* key;
    int size;
    int rc;
    const char* value;
    int code;
  } cases[] = {
      {"large", "vcpucore", 16, 2, "8", 0},
      {"small", "vram", 16, 4, "512", 0},
      {"priority", "priority", 16, 12, "large small", 0},
      {"small", "zeta", 16, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      {"large", "top", 16, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      {"large", "noval", 16, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      {"missing", "vram", 16, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      // A value that does not fit is a failure, never a cut value.
      {"large", "long", 8, -1, "prior", YLIBC_ERR_NO_ROOM_VALUE},
      {"large", "long", 9, 9, "12345678", 0},
  };
  for (const auto& c : cases) {
    // The buffer starts as "prior" and the error is cleared, so the failure rows can show that
    // nothing was written and which code was set.
    char buf[16] = "prior";
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCFileGetSectionValue(kProfile, c.section, c.key, buf, c.size), c.rc)
        << c.section << "/" << c.key;
    EXPECT_STREQ(buf, c.value) << c.section << "/" << c.key;
    EXPECT_EQ(YLIBCErrGet(), c.code) << c.section << "/" << c.key;
  }
  char buf[8];
  // A file that does not exist fails with YLIBC_ERR_OPEN before any section is searched.
  EXPECT_EQ(YLIBCFileGetSectionValue("/tmp/none.conf", "a", "b", buf, sizeof buf), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OPEN);
}

std::vector<std::string> Keys(YLIBSZHASH* hash) {
  YLIBSZLIST* list = YLIBCSzListAlloc(512);
  // The list is seeded with "stale", yet the key vectors callers expect lack it, so enumeration
  // must replace the list's contents; its count must also equal nItem.
  YLIBCSzListPush(&list, "stale");
  std::vector<std::string> keys;
  int n = YLIBCSzHashEnumKey(hash, &list);
  EXPECT_EQ(n, list->nItem);
  for (int i = 0; i < list->nItem; ++i) keys.push_back(list->item[i]);
  YLIBCSzListFree(list);
  return keys;
}

TEST(FileGetSection, FillsTheHashInFileOrderFirstLineWinning) {
  testbed::WriteFile(kProfile, kContent);
  YLIBSZHASH* hash = YLIBCSzHashAlloc(512);
  ASSERT_NE(hash, nullptr);
  // "large" yields 4 keys. The commented line is skipped, the later vcpucore=9 loses to the first
  // line (so "8" is kept), and noval with its empty value is not stored.
  EXPECT_EQ(YLIBCFileGetSection(kProfile, "large", &hash), 4);
  EXPECT_EQ(Keys(hash), (std::vector<std::string>{"vcpucore", "zeta", "alpha", "long"}));
  EXPECT_STREQ(YLIBCSzHashGetValue(hash, "vcpucore"), "8");
  EXPECT_STREQ(YLIBCSzHashGetValue(hash, "alpha"), "2");
  EXPECT_EQ(YLIBCSzHashGetValue(hash, "vram"), nullptr);

  // Emptied, the same hash takes the next section.
  EXPECT_EQ(YLIBCHashRemoveAll(hash), 0);
  EXPECT_EQ(YLIBCFileGetSection(kProfile, "small", &hash), 2);
  EXPECT_EQ(Keys(hash), (std::vector<std::string>{"vram", "vcpucore"}));
  EXPECT_STREQ(YLIBCSzHashGetValue(hash, "vcpucore"), "1");

  EXPECT_EQ(YLIBCFileGetSection("/tmp/none.conf", "small", &hash), -1);
  ASSERT_EQ(mkdir("/tmp/section.dir", 0755), 0);
  // A directory opens but cannot be read, so it fails with YLIBC_ERR_READ, not YLIBC_ERR_OPEN.
  EXPECT_EQ(YLIBCFileGetSection("/tmp/section.dir", "small", &hash), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_READ);
  YLIBSZHASH* none = nullptr;
  // A null hash behind the pointer is refused with YLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(YLIBCFileGetSection(kProfile, "small", &none), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  YLIBCSzHashFree(hash);
  // Freeing a null hash must be accepted without effect.
  YLIBCSzHashFree(nullptr);
}

// A value read from the hash stays where it is while more keys come in,
// however small the size hint was.
TEST(FileGetSection, ValuesKeepTheirAddressWhileTheHashGrows) {
  testbed::WriteFile(kProfile, kContent);
  // A size hint of 1 makes the later inserts grow the hash, which is the case the address check
  // needs.
  YLIBSZHASH* hash = YLIBCSzHashAlloc(1);
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(YLIBCFileGetSection(kProfile, "small", &hash), 2);
  const char* vram = YLIBCSzHashGetValue(hash, "vram");
  ASSERT_STREQ(vram, "512");
  // The return is 3, not 4: vcpucore is already present from "small", so only zeta, alpha and long
  // are added, and vcpucore keeps its earlier place in the order.
  ASSERT_EQ(YLIBCFileGetSection(kProfile, "large", &hash), 3);
  EXPECT_EQ(Keys(hash), (std::vector<std::string>{"vram", "vcpucore", "zeta", "alpha", "long"}));
  // Comparing pointers, not strings, shows that growth did not move the stored value.
  EXPECT_EQ(YLIBCSzHashGetValue(hash, "vram"), vram);
  EXPECT_STREQ(vram, "512");
  YLIBCSzHashFree(hash);
}

TEST(FileITmpName, ReservesANewNameInTheFolder) {
  ASSERT_EQ(mkdir("/tmp/zarnvmcomm", 0744), 0);
  char first[1024];
  char second[1024];
  ASSERT_EQ(YLIBCFileITmpName("/tmp/zarnvmcomm/", first, sizeof first), 0);
  // With or without the trailing slash, the name is joined with exactly one separator.
  ASSERT_EQ(YLIBCFileITmpName("/tmp/zarnvmcomm", second, sizeof second), 0);
  EXPECT_STRNE(first, second);
  for (const char* path : {first, second}) {
    EXPECT_EQ(std::string(path).rfind("/tmp/zarnvmcomm/", 0), 0u) << path;
    EXPECT_EQ(std::string(path).find("//"), std::string::npos) << path;
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0) << "the name is taken at once";
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  char small[16] = "prior";
  // A 16-byte buffer is too small for the name, so the call fails and leaves the buffer as it was.
  EXPECT_EQ(YLIBCFileITmpName("/tmp/zarnvmcomm/", small, sizeof small), -1);
  EXPECT_STREQ(small, "prior");
  EXPECT_EQ(YLIBCFileITmpName("/tmp/no/such/", first, sizeof first), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OPEN);
}

}  // namespace
