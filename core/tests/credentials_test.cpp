// Switching identities, in forked children of a root process.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_cred.h"

namespace {

constexpr uid_t kUser = 4100;      // "zemtest", primary group 4100, also in group 4101
constexpr gid_t kAuxGroup = 4101;  // "zemaux"
constexpr uid_t kLongUser = 4102;  // "zemlong": a record longer than the first lookup buffer
// A uid with no passwd record; /tmp/orphan gets this owner so that the lookup by file owner fails.
constexpr uid_t kNoRecord = 4242;

// Holds the real, effective and saved ids together, so a check can tell a switch of the effective
// ids alone from a switch for good.
struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
};

// Zero-initialised, so every field is defined before getresuid and getresgid fill it in.
Ids Current() {
  Ids ids{};
  getresuid(&ids.ruid, &ids.euid, &ids.suid);
  getresgid(&ids.rgid, &ids.egid, &ids.sgid);
  return ids;
}

// Takes a fresh snapshot on each call, and all six ids must match.
bool IdsAre(uid_t r, uid_t e, uid_t s, gid_t rg, gid_t eg, gid_t sg) {
  Ids ids = Current();
  return ids.ruid == r && ids.euid == e && ids.suid == s && ids.rgid == rg && ids.egid == eg &&
         ids.sgid == sg;
}

// Reads up to 256 supplementary groups. A negative count from getgroups, which is what it returns
// when the buffer is too small, leaves the vector empty. Sorting makes the comparison with an
// expected set independent of the order the kernel reports.
std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(256);
  int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(n < 0 ? 0 : static_cast<size_t>(n));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// lchown sets the owner of a symlink at path itself rather than its target. This owner and group
// are what the executable-based switches below act on.
void MakeFile(const std::string& path, uid_t owner, gid_t group) {
  std::ofstream(path) << "#!/bin/sh\n";
  chmod(path.c_str(), 0755);
  ASSERT_EQ(lchown(path.c_str(), owner, group), 0) << path;
}

class Credentials : public ::testing::Test {
 protected:
  // Appends the records once for the whole suite. The 5000-byte comment field of zemlong is what
  // makes its record outgrow the first lookup buffer.
  static void SetUpTestSuite() {
    // The sandbox's /etc is a throwaway copy: these users vanish with it.
    std::ofstream(("/etc/passwd"), std::ios::app)
        << "zemtest:x:4100:4100::/tmp:/bin/sh\n"
        << "zemlong:x:4102:4102:" << std::string(5000, 'g') << ":/tmp:/bin/sh\n";
    // zemaux lists zemtest as a member, which is why the first test expects the groups {4100,
    // 4101} after switching to zemtest.
    std::ofstream("/etc/group", std::ios::app) << "zemtest:x:4100:\nzemaux:x:4101:zemtest\n"
                                               << "zemlong:x:4102:\n";
  }
};

// The owner's group 1 selects the effective-only switch: real and saved ids stay 0. This lets each
// public form regain root before it switches again, here for good.
TEST_F(Credentials, AFileOfGroupOneSwitchesOnlyTheEffectiveIdsAndRootComesBack) {
  MakeFile("/tmp/tool-g1", kUser, 1);
  MakeFile("/tmp/tool-bin", 2, 2);
  // Copied by value because later getpw* calls may overwrite the buffer that getpwnam returned.
  struct passwd daemonUser = *getpwnam("daemon");
  // Each public form regains root from the effective-only switch and switches again.
  const std::vector<std::function<bool()>> publicForms = {
      [&] { return ResetCredentials(false, daemonUser); },
      [] { return ResetCredentialsByName("daemon", false); },
      [] { return ResetCredentialsByExecutable(std::string("/tmp/tool-bin"), true); },
  };
  // One expected uid per public form: the two daemon forms expect 1, and the bin-owned
  // /tmp/tool-bin expects 2.
  const uid_t expectedUid[] = {1, 1, 2};
  for (size_t i = 0; i < publicForms.size(); ++i) {
    // Each form runs in its own child, so no credential change reaches the test process or the
    // next form. The return codes 1 to 5 name the step that failed.
    int rc = testbed::RunInChild([&] {
      if (!ResetCredentialsByExecutableInternal("/tmp/tool-g1", true)) return 1;
      if (!IdsAre(0, kUser, 0, 0, kUser, 0)) return 2;
      // The groups come from /etc/group: the primary 4100 plus zemaux, of which zemtest is a
      // member.
      if (Groups() != std::vector<gid_t>{kUser, kAuxGroup}) return 3;
      if (!publicForms[i]()) return 4;
      uid_t u = expectedUid[i];
      return IdsAre(u, u, u, u, u, u) ? 0 : 5;
    });
    EXPECT_EQ(rc, 0) << "public form " << i;
  }
}

// A file owned by kUser with kUser's group switches all six ids. With the real and saved ids no
// longer 0, the later request for root must be refused and logged.
TEST_F(Credentials, OtherFilesSwitchForGoodAndRootIsNotRegained) {
  MakeFile("/tmp/tool-own", kUser, kUser);
  // Taken before the child runs, so the records read below are the ones the child wrote.
  testbed::LogCursor log;
  int rc = testbed::RunInChild([] {
    if (!ResetCredentialsByExecutableInternal("/tmp/tool-own", false)) return 1;
    if (!IdsAre(kUser, kUser, kUser, kUser, kUser, kUser)) return 2;
    // Only pw_name is set; the zero-initialisation makes pw_uid 0.
    struct passwd root = {};
    root.pw_name = const_cast<char*>("root");
    return ResetCredentials(false, root) ? 3 : 0;
  });
  EXPECT_EQ(rc, 0);
  auto texts = log.TextsOf("reset_credentials", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "ERROR: You shall not pass by ResetCredentials!");
  // The refusal is logged with the auth facility at error priority.
  EXPECT_EQ(log.Since(1).back().priority, LOG_AUTH | LOG_ERR);
}

// lchown gives the link an owner of its own. With follow false, the link's owner and group 1
// apply, so only the effective uid changes (0, kUser). With follow true, the bin-owned target
// applies, so the switch is for good (2, 2).
TEST_F(Credentials, TheFollowFlagChoosesBetweenTheLinkAndItsTarget) {
  MakeFile("/tmp/target", 2, 2);  // bin: a switch for good
  ASSERT_EQ(symlink("/tmp/target", "/tmp/link"), 0);
  ASSERT_EQ(lchown("/tmp/link", kUser, 1), 0);  // zemtest, group 1: effective only
  struct Case {
    bool follow;
    uid_t ruid, euid;
  } cases[] = {{false, 0, kUser}, {true, 2, 2}};
  for (const Case& c : cases) {
    int rc = testbed::RunInChild([&] {
      if (!ResetCredentialsByExecutableInternal("/tmp/link", c.follow)) return 1;
      Ids ids = Current();
      return ids.ruid == c.ruid && ids.euid == c.euid ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << "follow " << c.follow;
  }
}

// With true as the second argument, only the effective uid becomes kLongUser and the real uid
// stays 0.
TEST_F(Credentials, ARecordLargerThanTheFirstBufferIsStillFound) {
  EXPECT_EQ(testbed::RunInChild([] {
              if (!ResetCredentialsByNameInternal("zemlong", true)) return 1;
              return geteuid() == kLongUser && getuid() == 0 ? 0 : 2;
            }),
            0);
}

// These calls run in the test process itself, so any change to ids or groups would show directly
// in the checks that follow.
TEST_F(Credentials, FailedLookupsAreLoggedAndChangeNothing) {
  MakeFile("/tmp/orphan", kNoRecord, kNoRecord);
  struct Case {
    std::function<bool()> call;
    std::string text;
  } cases[] = {
      {[] { return ResetCredentialsByNameInternal("nosuchuser", false); },
       "ERROR: getpwnam(nosuchuser) [Name not found]"},
      {[] { return ResetCredentialsByName(static_cast<const char*>(nullptr), false); },
       "ERROR: name shall NOT be NULL"},
      {[] { return ResetCredentialsByExecutableInternal("/tmp/orphan", true); },
       "ERROR: getpwuid(4242) [UID not found]"},
      {[] { return ResetCredentialsByExecutableInternal(static_cast<const char*>(nullptr), true); },
       "ERROR: path shall NOT be NULL"},
      {[] { return ResetCredentialsByExecutable("/tmp/none", false); },
       "ERROR: stat(/tmp/none) [No such file or directory]"},
  };
  std::vector<gid_t> groupsBefore = Groups();
  for (const Case& c : cases) {
    // A fresh cursor for each case, so Since(1) holds only the one record this call should write.
    testbed::LogCursor log;
    EXPECT_FALSE(c.call()) << c.text;
    EXPECT_TRUE(IdsAre(0, 0, 0, 0, 0, 0)) << c.text;
    EXPECT_EQ(Groups(), groupsBefore) << c.text;
    auto records = log.Since(1);
    ASSERT_EQ(records.size(), 1u) << c.text;
    // Compares the text after the module's prefix, so only the message itself is checked.
    EXPECT_EQ(testbed::AfterModulePrefix(records[0].text, "reset_credentials"), c.text);
    EXPECT_EQ(records[0].priority, LOG_AUTH | LOG_ERR);
  }
}

}  // namespace
