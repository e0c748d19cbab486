// Checksum lists over real files of every kind, with a stand-in checksum
// tool at its fixed path that answers as the platform's does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "ylibc_checksum.h"
#include "ylibc_error.h"

namespace {

namespace fs = std::filesystem;
const char* const kPkg = "/tmp/pkg";
const char* const kTool = "/usr/bin/cksum";
const char* const kRealTool = "/usr/bin/cksum.debian";

// Debian's own cksum prints the POSIX checksum, the size and the name, which
// is what the platform's tool prints with "-o 3"; anything else it refuses.
void InstallTool(const std::string& body = "exec " + std::string(kRealTool) + " \"$3\"\n") {
  testbed::WriteFile(kTool, "#!/bin/sh\n[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 2\n" + body);
  chmod(kTool, 0755);
}

struct Sample {
  int rc;
  int64_t position, sum, size;
};

Sample Take(const std::string& path, int64_t position) {
  Sample s = {0, position, -1, -1};
  s.rc = ZARNChecksumSampleGet(path.c_str(), &s.position, &s.sum, &s.size);
  return s;
}

// An entry line as the updater writes it: the tool's first line, run in the
// folder on the relative name, then size plus offset and the sum.
std::string EntryLine(const std::string& name) {
  std::string path = std::string(kPkg) + "/" + name;
  struct stat st;
  lstat(path.c_str(), &st);
  std::string head;
  if (S_ISREG(st.st_mode)) {
    FILE* p = popen(("cd /tmp/pkg && /usr/bin/cksum -o 3 " + name).c_str(), "r");
    char line[512] = {};
    if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    pclose(p);
    head = std::string(line).substr(0, strcspn(line, "\n"));
  } else {
    head = "0 " + std::to_string(S_ISLNK(st.st_mode) ? st.st_size : 0) + " " + name;
  }
  Sample s = Take(path, -1);
  return head + " " + std::to_string(s.size + s.position) + " " + std::to_string(s.sum) + "\n";
}

class ChecksumList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kRealTool)) fs::copy_file(kTool, kRealTool);
  }
  void SetUp() override {
    InstallTool();
    fs::remove_all(kPkg);
    fs::create_directories(std::string(kPkg) + "/sub");
    testbed::WriteFile(std::string(kPkg) + "/ten", "0123456789");
    testbed::WriteFile(std::string(kPkg) + "/sub/c", "a file below\n");
    testbed::WriteFile(std::string(kPkg) + "/empty", "");
    ASSERT_EQ(symlink("abc", "/tmp/pkg/link"), 0);
    ASSERT_EQ(mkfifo("/tmp/pkg/fifo", 0644), 0);
    ASSERT_EQ(mknod("/tmp/pkg/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod("/tmp/pkg/loop", S_IFBLK | 0660, makedev(7, 0)), 0);
    entries_ = "";
    for (const char* name : {"ten", "sub/c", "empty", "link", "fifo", "null", "loop"}) {
      entries_ += EntryLine(name);
    }
  }
  static void WriteList(const std::string& text) {
    testbed::WriteFile(std::string(kPkg) + "/checksum.zarn", text);
  }
  // The result without and with the strict flag.
  static std::pair<int, int> Verify(const std::string& list) {
    WriteList(list);
    return {ZARNChecksumListVerify(kPkg, 0), ZARNChecksumListVerify(kPkg, 1)};
  }
  std::string entries_;
};

TEST_F(ChecksumList, SampleRules) {
  testbed::WriteFile("/tmp/five", "abcde");
  testbed::WriteFile("/tmp/three", "xyz");
  const struct {
    std::string path;
    int64_t position;
    Sample want;
  } cases[] = {
      {"/tmp/pkg/ten", 16, {0, 6, '6' + '7' + '8' + '9', 10}},
      {"/tmp/pkg/ten", 17, {0, 3, '3' + '4' + '5' + '6', 10}},  // too near the end: 4 back
      {"/tmp/five", 7, {0, 1, 'b' + 'c' + 'd' + 'e', 5}},
      {"/tmp/three", 5, {0, 0, 'x' + 'y' + 'z', 3}},
      {"/tmp/pkg/empty", 99, {0, 0, 2767, 0}},
      {"/tmp/pkg/loop", 1, {0, 117, 2552, 0}},
      {"/tmp/pkg/null", 1, {0, 130, 1814, 0}},
      {"/tmp/pkg/fifo", 1, {0, 51, 1824, 0}},
      {"/tmp/pkg/link", 5, {0, 2, 2, 3}},  // the target is never read
      {"/tmp/pkg/ten", 5, {YLIBC_ERR_OUT_OF_RANGE, 5, -1, -1}},
      {"/tmp/pkg/none", 5, {YLIBC_ERR_STAT, 5, -1, -1}},
      {"/tmp/pkg/sub", 99999, {YLIBC_ERR_READ, 99999, -1, -1}},  // a folder listed as a file
  };
  for (const auto& c : cases) {
    Sample got = Take(c.path, c.position);
    EXPECT_EQ(got.rc, c.want.rc) << c.path << " " << c.position;
    EXPECT_EQ(got.position, c.want.position) << c.path << " " << c.position;
    EXPECT_EQ(got.sum, c.want.sum) << c.path << " " << c.position;
    EXPECT_EQ(got.size, c.want.size) << c.path << " " << c.position;
  }
  // A drawn offset, stored as size plus offset, samples the same bytes again.
  for (int i = 0; i < 50; ++i) {
    Sample drawn = Take("/tmp/pkg/ten", -1);
    ASSERT_EQ(drawn.rc, 0);
    Sample again = Take("/tmp/pkg/ten", drawn.size + drawn.position);
    EXPECT_EQ(again.position, drawn.position);
    EXPECT_EQ(again.sum, drawn.sum);
  }
}

TEST_F(ChecksumList, WellFormedListsVerify) {
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), YLIBC_ERR_OPEN) << "no list yet";
  EXPECT_EQ(Verify(entries_), std::make_pair(0, int(YLIBC_ERR_CHECKSUM)));
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), 0);

  // Totals: sizes 10 + 13 + 3 (the link), positions as stored, sums likewise.
  int64_t positions = 0, sums = 0;
  for (size_t at = 0; at < entries_.size();) {
    size_t end = entries_.find('\n', at);
    long long c, s, p, u;
    char name[256];
    sscanf(entries_.substr(at, end - at).c_str(), "%lld %lld %255s %lld %lld", &c, &s, name, &p, &u);
    positions += p;
    sums += u;
    at = end + 1;
  }
  std::string totals = std::to_string(26) + " " + std::to_string(positions) + " " + std::to_string(sums);
  EXPECT_EQ(Verify(entries_ + "#Zarncksum " + totals + "\n"), std::make_pair(0, 0));
  EXPECT_EQ(Verify(entries_ + "# \tZarncksum  " + totals + "\nanything after\n"), std::make_pair(0, 0));
  // Blanks before the first field and after the fifth are allowed.
  EXPECT_EQ(Verify(" \t" + EntryLine("ten").insert(EntryLine("ten").size() - 1, " rest")),
            std::make_pair(0, int(YLIBC_ERR_CHECKSUM)));
  // A last line without its line feed ends the list, without the totals.
  std::string cut = entries_.substr(0, entries_.size() - 1);
  EXPECT_EQ(Verify(cut), std::make_pair(0, int(YLIBC_ERR_CHECKSUM)));
}

TEST_F(ChecksumList, MalformedOrChangedListsFail) {
  std::string ten = EntryLine("ten");
  std::string tenSize = ten.substr(ten.find(' ') + 1);
  const int kBad = YLIBC_ERR_CHECKSUM;
  const struct {
    std::string list;
    int want;
  } cases[] = {
      {"", kBad},
      {"#Zarncksum 0 0 0\n", kBad},
      {entries_ + "#zarncksum 26 0 0\n", kBad},
      {entries_ + "#Zarncksum 26 1 1\n", kBad},
      {entries_ + "#Zarncksum 26\n", kBad},
      {ten + "\n" + EntryLine("empty"), kBad},                  // a blank line
      {ten.substr(0, ten.rfind(' ')) + "\n", kBad},           // four fields
      {ten.substr(0, ten.find(' ')) + " 0010" + tenSize.substr(tenSize.find(' ')), kBad},
      {"1 " + tenSize, kBad},                                  // another checksum
      {"0 0 missing 0 2767\n", YLIBC_ERR_STAT},
      {"0 0 " + std::string(250, 'n') + " 0 2767\n", YLIBC_ERR_STAT},  // path cut: refused
      {"0 3 link 5 3\n", kBad},  // the sample sum differs
  };
  for (const auto& c : cases) {
    WriteList(c.list);
    EXPECT_EQ(ZARNChecksumListVerify(kPkg, 0), c.want) << c.list;
  }
  // Every byte changed while the tool still gives the old answer: the sample tells.
  WriteList(ten);
  InstallTool("echo '" + ten.substr(0, ten.find(" ten")) + " ten'\n");
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), 0);
  testbed::WriteFile("/tmp/pkg/ten", "abcdefghij");
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), kBad);

  EXPECT_EQ(ZARNChecksumVerifyDir(nullptr), YLIBC_ERR_EMPTY_PATH);
  EXPECT_EQ(ZARNChecksumVerifyDir(""), YLIBC_ERR_EMPTY_PATH);
}

TEST_F(ChecksumList, ToolAndReferenceFileFailures) {
  WriteList(EntryLine("ten"));
  InstallTool("exit 1\n");
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), YLIBC_ERR_CREATE);
  fs::remove(kTool);
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), YLIBC_ERR_CREATE);
  InstallTool();
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), 0);
  EXPECT_FALSE(fs::exists("/tmp/cksum.tmp")) << "the verifier keeps its reference to itself";

  // A link at the reference path is not read through.
  fs::remove("/tmp/cksum.tmp");
  testbed::WriteFile("/tmp/victim", "0 0\n");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/cksum.tmp"), 0);
  EXPECT_EQ(ZARNChecksumTmpCompare("0", "0"), YLIBC_ERR_OPEN);
  fs::remove("/tmp/cksum.tmp");
  testbed::WriteFile("/tmp/cksum.tmp", "0\n");
  EXPECT_EQ(ZARNChecksumTmpCompare("0", "0"), YLIBC_ERR_CHECKSUM) << "one field only";
  testbed::WriteFile("/tmp/cksum.tmp", "0 10 ten\n");
  EXPECT_EQ(ZARNChecksumTmpCompare("0", "10"), 0);
  // The local user's reference line decides nothing either.
  fs::remove("/tmp/cksum.tmp");
  ASSERT_EQ(testbed::RunAsNobody([] {
              testbed::WriteFile("/tmp/cksum.tmp", "0 10 ten\n");
              return 0;
            }),
            0);
  EXPECT_EQ(ZARNChecksumTmpCompare("0", "10"), YLIBC_ERR_OPEN);
  fs::remove("/tmp/cksum.tmp");
}

// Whatever someone puts at "/tmp/cksum.tmp" beforehand, a link, a FIFO or a
// file of theirs that they keep rewriting, neither holds the verification
// up nor decides its result, and nothing is written through it.
TEST_F(ChecksumList, WhatIsPutAtTheSharedReferencePathDecidesNothing) {
  std::string ten = EntryLine("ten");
  std::string forged = "1" + ten.substr(ten.find(' '));  // another checksum
  std::string toolLine = ten.substr(0, ten.find(" ten")) + " ten\n";
  testbed::WriteFile("/tmp/victim", "keep");

  fs::remove("/tmp/cksum.tmp");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/cksum.tmp"), 0);
  WriteList(ten);
  EXPECT_EQ(ZARNChecksumVerifyDir(kPkg), 0);
  EXPECT_EQ(testbed::ReadFile("/tmp/victim"), "keep");

  fs::remove("/tmp/cksum.tmp");
  ASSERT_EQ(mkfifo("/tmp/cksum.tmp", 0666), 0);
  EXPECT_EQ(testbed::RunInChild([] {
              alarm(10);
              if (ZARNChecksumVerifyDir(kPkg) != 0) return 1;
              return ZARNChecksumTmpCompare("0", "0") == YLIBC_ERR_OPEN ? 0 : 2;
            }),
            0);

  // Someone rewrites the file with the line that a forged entry needs,
  // as fast as they can, while the forged list is verified again and again.
  fs::remove("/tmp/cksum.tmp");
  testbed::WriteFile("/tmp/cksum.tmp", "");
  WriteList(forged);
  std::string forgedLine = "1" + toolLine.substr(toolLine.find(' '));
  pid_t rewriter = fork();
  ASSERT_GE(rewriter, 0);
  if (rewriter == 0) {
    for (;;) {
      FILE* f = fopen("/tmp/cksum.tmp", "w");
      if (f != nullptr) {
        fputs(forgedLine.c_str(), f);
        fclose(f);
      }
    }
  }
  int accepted = 0;
  for (int i = 0; i < 200; ++i) accepted += ZARNChecksumVerifyDir(kPkg) == 0;
  kill(rewriter, SIGKILL);
  waitpid(rewriter, nullptr, 0);
  EXPECT_EQ(accepted, 0) << "of 200 verifications of a list with a wrong checksum";
}

}  // namespace
