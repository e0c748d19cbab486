// key="value" files: reading, rewriting in place of the old file, and the
// line helpers underneath, on real files in the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

using testbed::ReadFile;
using testbed::WriteFile;

const char* const kConf = "/tmp/kv.conf";

// One read case. rc is the value length plus one when found (e.g. "x y" gives 4), 0 for an absent
// or empty key, and -1 on failure. code is the error record expected afterwards.
struct GetCase {
  const char* content;
  const char* key;
  int flags;
  int size;  // -1: a null buffer with size 0
  int rc;
  const char* value;  // expected buffer, or the code when rc <= 0
  int code;
};

// Flags 0 takes the first line for the key and flags 1 the last. A first "a=" decides on its own
// and hides a later a=1. A blank-only value trims to "" but still counts as found. Comment lines
// count only when indented, keys compare by case, and section headers are ignored.
TEST(FileGetKeyValue, ReadsTheDecidingLine) {
  const GetCase cases[] = {
      {"a=1\na=2\n", "a", 0, 64, 2, "1", 0},
      {"a=1\na=2\n", "a", 1, 64, 2, "2", 0},
      {"  a = \"x y\" \r\n", "a", 0, 64, 4, "x y", 0},
      {"a=\n", "a", 0, 64, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      {"a= \n", "a", 0, 64, 1, "", 0},
      {"a\n", "a", 0, 64, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      {"a=\na=1\n", "a", 0, 64, 0, "", YLIBC_ERR_KEY_NOT_FOUND},
      {"#a=1\n;a=2\na=3", "a", 0, 64, 2, "3", 0},
      {" #a=1\n", "#a", 0, 64, 2, "1", 0},
      {"a=b=c\n", "a", 0, 64, 4, "b=c", 0},
      {"==a=1\n", "a", 0, 64, 2, "1", 0},
      {"[general]\nA=1\na=2\n", "a", 0, 64, 2, "2", 0},
      {"a=\"\"\n", "a", 0, 64, 1, "", 0},
      {"a=123456789012345\n", "a", 0, 16, 16, "123456789012345", 0},
      {"a=1234567890123456\n", "a", 0, 16, -1, "untouched", YLIBC_ERR_NO_ROOM_VALUE},
      {"a=hello\n", "a", 0, -1, 6, nullptr, 0},
      {"a=1\n", "a", -1, 64, -1, "untouched", YLIBC_ERR_BAD_PARAMETERS},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "content " << testing::PrintToString(c.content) << " flags "
                                    << c.flags << " size " << c.size);
    WriteFile(kConf, c.content);
    // Prefilled so that the cases expecting no write can check the buffer was left alone.
    char buf[64] = "untouched";
    // Cleared so that the code checked below comes from this call only.
    YLIBCErrSet(0, nullptr, 0);
    int rc = c.size < 0 ? YLIBCFileGetKeyValue(kConf, c.key, nullptr, 0, c.flags)
                        : YLIBCFileGetKeyValue(kConf, c.key, buf, c.size, c.flags);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(YLIBCErrGet(), c.code);
    // When rc is 0 nothing is written, so the buffer is not compared.
    if (c.value != nullptr && rc != 0) {
      EXPECT_STREQ(buf, c.value);
    }
  }
}

// A key that cannot be read must give -1 with a code, not the 0 of an absent key.
TEST(FileGetKeyValue, AnUnreadableFileIsAFailureNotAnAbsentKey) {
  ASSERT_EQ(mkdir("/tmp/kv.dir", 0755), 0);
  struct {
    const char* path;
    int code;
  } cases[] = {{"/tmp/no-such.conf", YLIBC_ERR_OPEN}, {"/tmp/kv.dir", YLIBC_ERR_READ}};
  for (const auto& c : cases) {
    char buf[16];
    EXPECT_EQ(YLIBCFileGetKeyValue(c.path, "a", buf, sizeof buf, 0), -1) << c.path;
    EXPECT_EQ(YLIBCErrGet(), c.code) << c.path;
  }
}

struct SetCase {
  const char* before;
  const char* key;
  const char* value;
  const char* format;
  const char* after;
};

// The first matching line keeps its text before '=', e.g. "  a =", and later lines for the key are
// dropped. An absent key is appended, after a newline is added to a last line that lacks one.
// Without a format, the line is key=value followed by a newline.
TEST(FileSetKeyValue, ReplacesTheFirstLineAndDropsLaterOnes) {
  const SetCase cases[] = {
      {"a=1", "b", "2", nullptr, "a=1\nb=2\n"},
      {"", "b", "2", nullptr, "b=2\n"},
      {"  a = 1\nx=0\na=2\n", "a", "3", nullptr, "  a =3\nx=0\n"},
      {"k=\"old\"\n# k=\"c\"\n", "k", "new", "%s=\"%s\"\n", "k=\"new\"\n# k=\"c\"\n"},
      {"#a=1\n[s]\n", "a", "2", nullptr, "#a=1\n[s]\na=2\n"},
      // A line without '=' keeps its key and gains the value on the same line.
      {"x=0\na\ny=1\n", "a", "3", nullptr, "x=0\na=3\ny=1\n"},
      // Leading '=' bytes stay, so the key is still found afterwards.
      {"==a=1\n", "a", "3", nullptr, "==a=3\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.before));
    WriteFile(kConf, c.before);
    EXPECT_EQ(YLIBCFileSetKeyValue(kConf, c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadFile(kConf), c.after);
    char buf[16] = "";
    // A round trip: the value written reads back with length plus one.
    EXPECT_EQ(YLIBCFileGetKeyValue(kConf, c.key, buf, sizeof buf, 0), int(strlen(c.value) + 1));
    EXPECT_STREQ(buf, c.value);
  }
}

// Refused are: empty keys; keys with '=', line breaks, blanks at an end, quotes, or a leading '#'
// or ';'; and values with line breaks. Each would add a line or make the key unreadable. The file
// is left as it was.
TEST(FileSetKeyValue, KeysAndValuesThatWouldAddLinesAreRefused) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"", "1"},     {"a=b", "1"},  {"a\nb", "1"}, {"a", "1\nb=2"}, {"a", "1\r"},
               {" a", "1"},   {"a\t", "1"},  {"\"a\"", "1"}, {"#a", "1"},    {";a", "1"}};
  WriteFile(kConf, "a=0\n");
  for (const auto& c : cases) {
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCFileSetKeyValue(kConf, c.key, c.value, nullptr), -1)
        << testing::PrintToString(c.key) << " " << testing::PrintToString(c.value);
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(YLIBCFileSetKeyValue(nullptr, "a", "1", nullptr), -1);
  EXPECT_EQ(ReadFile(kConf), "a=0\n");
}

// Ends the calling process at its first umask() call: the mask must be read
// without being set, or another thread could create a file unmasked.
bool ForbidUmaskCalls() {
  // Loads the system call number. On umask it falls through to the kill; any other call jumps one
  // instruction ahead to the allow.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_umask, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel installs a filter for a process only with no_new_privs set or the admin capability,
  // so the flag is set first.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The mask set here is inherited by the forked child, which cannot call umask. The new file must
// still get 0666 with the mask applied, e.g. 0640 for 027, and no temporary "created.conf." entry
// may remain.
TEST(FileSetKeyValue, CreatesAMissingFileWithTheDefaultModeWithoutSettingTheUmask) {
  const char* path = "/tmp/created.conf";
  // The caller's mask is restored at the end.
  mode_t callers = umask(022);
  for (mode_t mask : {022u, 027u}) {
    unlink(path);
    umask(mask);
    EXPECT_EQ(testbed::RunInChild([path] {
                if (!ForbidUmaskCalls()) return 1;
                return YLIBCFileSetKeyValue(path, "k", "v", "%s=\"%s\"\n") == 1 ? 0 : 2;
              }),
              0)
        << std::oct << mask;
    EXPECT_EQ(ReadFile(path), "k=\"v\"\n");
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    EXPECT_EQ(testbed::CountEntriesWithPrefix("/tmp", "created.conf."), 0);
  }
  umask(callers);
}

// Covers setuid, setgid and sticky bits along with an owner and group other than root's. The
// rewrite must carry all of them over to the file that takes the old one's place.
TEST(FileSetKeyValue, KeepsOwnerGroupAndEveryModeBit) {
  for (mode_t mode : {06755u, 01644u, 0600u}) {
    WriteFile(kConf, "a=1\n");
    ASSERT_EQ(chown(kConf, 123, 456), 0);
    ASSERT_EQ(chmod(kConf, mode), 0);
    EXPECT_EQ(YLIBCFileSetKeyValue(kConf, "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(kConf, &st), 0);
    EXPECT_EQ(st.st_uid, 123u);
    EXPECT_EQ(st.st_gid, 456u);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(ReadFile(kConf), "a=2\n");
  }
}

// The link itself becomes a regular file holding the new text, and the file it pointed to keeps
// its old text.
TEST(FileSetKeyValue, ALinkIsReplacedAndItsTargetLeftAlone) {
  WriteFile("/tmp/target.conf", "a=1\nb=1\n");
  ASSERT_EQ(symlink("/tmp/target.conf", "/tmp/link.conf"), 0);
  EXPECT_EQ(YLIBCFileSetKeyValue("/tmp/link.conf", "a", "2", nullptr), 1);
  struct stat st;
  ASSERT_EQ(lstat("/tmp/link.conf", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile("/tmp/link.conf"), "a=2\nb=1\n");
  EXPECT_EQ(ReadFile("/tmp/target.conf"), "a=1\nb=1\n");
}

// Each of these paths must fail with YLIBC_ERR_OPEN. A dangling link's target must not be created,
// and no temporary file may be left beside the fifo.
TEST(FileSetKeyValue, NeverWritesThroughSomethingThatIsNotARegularFile) {
  ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
  ASSERT_EQ(mknod("/tmp/null", S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mkdir("/tmp/folder", 0755), 0);
  ASSERT_EQ(symlink("/tmp/planted", "/tmp/dangling"), 0);
  ASSERT_EQ(symlink("/tmp/fifo", "/tmp/to-fifo"), 0);
  for (const char* path : {"/tmp/fifo", "/tmp/null", "/tmp/folder", "/tmp/dangling", "/tmp/to-fifo"}) {
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCFileSetKeyValue(path, "a", "1", nullptr), -1) << path;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_OPEN) << path;
  }
  struct stat st;
  EXPECT_NE(lstat("/tmp/planted", &st), 0) << "the link's target was created";
  EXPECT_EQ(testbed::CountEntriesWithPrefix("/tmp", "fifo."), 0);
}

// Each failure of a rewrite leaves the old file byte for byte and no
// temporary file beside it.
TEST(FileSetKeyValue, AFailedRewriteLeavesTheFileAsItWas) {
  // Three causes of failure: a file under a bind mount cannot be renamed onto, giving
  // YLIBC_ERR_RENAME; a read-only mount cannot take a new file, giving YLIBC_ERR_OPEN; and a full
  // mount gives YLIBC_ERR_WRITE.
  const std::string old = "a=1\nb=2\n";
  struct Case {
    const char* folder;
    int code;
    void (*prepare)(const std::string& folder, const std::string& old);
  } cases[] = {
      {"/tmp/busy", YLIBC_ERR_RENAME,
       [](const std::string& folder, const std::string& old) {
         testbed::MountTmpfs(folder, 1 << 20);
         WriteFile(folder + "/f", old);
         WriteFile(folder + "/other", old);
         // The bind mount makes f a mount point, and the kernel refuses a rename onto a mount
         // point.
         ASSERT_EQ(mount((folder + "/other").c_str(), (folder + "/f").c_str(), nullptr, MS_BIND,
                         nullptr), 0);
       }},
      {"/tmp/ro", YLIBC_ERR_OPEN,
       [](const std::string& folder, const std::string& old) {
         testbed::MountTmpfs(folder, 1 << 20);
         WriteFile(folder + "/f", old);
         ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
       }},
      {"/tmp/full", YLIBC_ERR_WRITE,
       [](const std::string& folder, const std::string& old) {
         testbed::MountTmpfs(folder, 8192);
         WriteFile(folder + "/f", old);
         int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         char block[512] = {0};
         // Writes until the filesystem refuses, leaving no free space.
         while (write(fd, block, sizeof block) > 0) {
         }
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    c.prepare(c.folder, old);
    std::string path = std::string(c.folder) + "/f";
    YLIBCErrSet(0, nullptr, 0);
    // The longer value means the new text needs more room than the old file.
    EXPECT_EQ(YLIBCFileSetKeyValue(path.c_str(), "a", "a much longer value than before", nullptr), -1);
    EXPECT_EQ(YLIBCErrGet(), c.code);
    EXPECT_EQ(ReadFile(path), old);
    // Counts entries named "f." followed by anything, beside the file.
    EXPECT_EQ(testbed::CountEntriesWithPrefix(c.folder, "f."), 0);
  }
}

// The check returns 1 when the values match regardless of case, 0 when they differ, and the given
// default when the key is absent (7 here). An unreadable file gives 0 even with a default of 1,
// and logs why.
TEST(FileCheckKeyValue, ComparesIgnoringCaseAndReportsAbsence) {
  WriteFile(kConf, "support_dual_head=YES\nother=no\n");
  EXPECT_EQ(YLIBCFileCheckKeyValue(kConf, "support_dual_head", "yes", 0), 1);
  EXPECT_EQ(YLIBCFileCheckKeyValue(kConf, "other", "yes", 1), 0);
  EXPECT_EQ(YLIBCFileCheckKeyValue(kConf, "missing", "yes", 7), 7);
  testbed::LogCursor log;
  EXPECT_EQ(YLIBCFileCheckKeyValue("/tmp/none.conf", "k", "yes", 1), 0);
  auto lines = log.TextsOf("file_check_key_value", 1);
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 is a prefix test, since the line number that follows the file name is not
  // fixed.
  EXPECT_EQ(lines[0].rfind("YLIBCFileGetKeyValue(k) failed [0x0900 key_value_line.cpp:", 0), 0u)
      << lines[0];
}

TEST(FileTouch, CreatesOnlyWhatIsMissingAndFollowsNoLink) {
  WriteFile("/tmp/kept", "content");
  // The old timestamps would show any change made to a file that already exists.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "/tmp/kept", old, 0), 0);
  EXPECT_EQ(YLIBCFileTouch("/tmp/kept"), 0);
  struct stat st;
  ASSERT_EQ(stat("/tmp/kept", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(ReadFile("/tmp/kept"), "content");

  EXPECT_EQ(YLIBCFileTouch("/tmp/new"), 0);
  EXPECT_EQ(ReadFile("/tmp/new"), "");
  EXPECT_EQ(YLIBCFileExist("/tmp/new"), 1);

  ASSERT_EQ(mkdir("/tmp/touch-dir", 0755), 0);
  ASSERT_EQ(mkfifo("/tmp/touch-fifo", 0644), 0);
  ASSERT_EQ(symlink("/tmp/touch-target", "/tmp/touch-link"), 0);
  testbed::LogCursor log;
  // A folder, a fifo and a dangling link are each refused with -1 and one log line. The dangling
  // link's target must not be created.
  for (const char* path : {"/tmp/touch-dir", "/tmp/touch-fifo", "/tmp/touch-link"}) {
    EXPECT_EQ(YLIBCFileTouch(path), -1) << path;
    EXPECT_EQ(YLIBCFileExist(path), 0) << path;
  }
  auto lines = log.TextsOf("file_touch", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("file exist: /tmp/touch-dir, errno=", 0), 0u) << lines[0];
  EXPECT_NE(lstat("/tmp/touch-target", &st), 0) << "the link's target was created";
  EXPECT_EQ(YLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

// Trims space, tab, CR and LF, but not vertical tab or form feed, then one pair of surrounding
// quotes. A lone quote stays. The result is the new length.
TEST(StrTrimSpace, TrimsBlanksAndOnePairOfQuotes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"\"\"", ""},   {"\"", "\""},       {" \"x\" ", "x"}, {"\"\"x\"\"", "\"x\""},
               {" \t\r\n", ""}, {"\va\f", "\va\f"}, {"a b", "a b"}};
  for (const auto& c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(YLIBCStrTrimSpace(buf, nullptr), int(strlen(c.out)));
    EXPECT_STREQ(buf, c.out) << testing::PrintToString(c.in);
  }
  char text[] = "  ab";
  // A destination inside the text is refused. A null destination trims in place, and a separate
  // one receives the trimmed copy.
  EXPECT_EQ(YLIBCStrTrimSpace(text, text + 1), -1) << "a destination inside the text";
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  char other[8];
  EXPECT_EQ(YLIBCStrTrimSpace(text, other), 2);
  EXPECT_STREQ(other, "ab");
}

// Empty tokens between separators are skipped. Once the text is used up, every further call
// returns null.
TEST(StrSep, PassesOverEmptyTokens) {
  char text[] = ",,a,,b,";
  char* cursor = text;
  EXPECT_STREQ(YLIBCStrSep(&cursor, ","), "a");
  EXPECT_STREQ(YLIBCStrSep(&cursor, ","), "b");
  EXPECT_EQ(YLIBCStrSep(&cursor, ","), nullptr);
  EXPECT_EQ(YLIBCStrSep(&cursor, ","), nullptr);
}

// Blanks and a line break may follow ']', but nothing may come before '['. An empty "[]" counts,
// and a null line gives 0.
TEST(FileLineIsSection, NeedsABracketAtEachEnd) {
  const struct {
    const char* line;
    int result;
  } cases[] = {{"[general]\n", 1}, {"[ x ] \r\n", 1}, {"[a]b\n", 0}, {"[", 0},
               {"[  \n", 0},       {" [a]\n", 0},     {"[]", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(YLIBCFileLineIsSection(c.line, int(strlen(c.line))), c.result)
        << testing::PrintToString(c.line);
  }
  EXPECT_EQ(YLIBCFileLineIsSection(nullptr, 3), 0);
}

// The key is trimmed of blanks and quotes before an exact, case-sensitive comparison. The line is
// cut at '=' in place. A line starting with '#' never matches, even a key spelled the same way.
TEST(FileLineKeyMatch, ComparesTheTrimmedKeyAndCutsTheLine) {
  char line[] = "  \"a\" = 1\n";
  EXPECT_EQ(YLIBCFileLineKeyMatch(line, "a"), 1);
  EXPECT_STREQ(line, "  \"a\" ");
  char comment[] = "#a=1";
  EXPECT_EQ(YLIBCFileLineKeyMatch(comment, "#a"), 0);
  char upper[] = "A=1";
  EXPECT_EQ(YLIBCFileLineKeyMatch(upper, "a"), 0);
}

}  // namespace
