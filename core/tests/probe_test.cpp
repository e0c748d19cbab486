// Platform probes, each case in a fresh process because the answers are kept
// for the life of the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "ylibc_probe.h"

namespace {

// The platform file every probe reads; each case writes it afresh or leaves it absent.
const char* const kPlatform = "/etc.defaults/zarninfo.conf";

// Wraps the generic key lookup so that it fits the int (*)() probe slot of ProbeCase.
int CustomIsYes() { return YLIBCInfoKeyIsYes("custom"); }

struct ProbeCase {
  const char* content;  // nullptr: no platform file
  int (*probe)();
  int answer;
};

class Probe : public ::testing::Test {
 protected:
  // Clears both dual-head markers as well as the platform file, so that a marker left by an
  // earlier case cannot decide the next answer; the loops below call this again for each case.
  void SetUp() override {
    std::filesystem::create_directories("/etc.defaults");
    unlink(kPlatform);
    unlink("/tmp/.dualhead");
    unlink("/tmp/.not.dualhead");
  }
  // A null content leaves no platform file at all, which every probe must answer with 0.
  static void Lay(const char* content) {
    if (content != nullptr) testbed::WriteFile(kPlatform, content);
  }
};

// The cases show the matching differs per key: "YES" fails for k9_zem but passes for supportraid,
// whose trailing spaces are also accepted, while supportuart2 takes only lowercase "yes".
TEST_F(Probe, EachProbeReadsItsKeyItsOwnWay) {
  const ProbeCase cases[] = {
      {"k9_zem=\"yes\"\n", YLIBCIsTESK, 1},
      {"k9_zem=YES\n", YLIBCIsTESK, 0},
      {"k9_zem=yes-and-much-more\n", YLIBCIsTESK, 0},
      {"zarnbios=tolx64\n", YLIBCIsOrva, 1},
      {"zarnbios=tolx64x\n", YLIBCIsOrva, 0},
      {"supportraid=YES\n", YLIBCIsSupportRaid, 1},
      {"supportraid=Yes   \n", YLIBCIsSupportRaid, 1},
      {"supportraid=yess\n", YLIBCIsSupportRaid, 0},
      {"kelvasport=\"yes\"\n", YLIBCIsKelvasport, 1},
      {"kelvasport=yesyes\n", YLIBCIsKelvasport, 0},
      {"supportuart2=yes\n", YLIBCIsSupportUart2, 1},
      {"supportuart2=Yes\n", YLIBCIsSupportUart2, 0},
      {"custom=YeS\n", CustomIsYes, 1},
      {"custom=no\n", CustomIsYes, 0},
      {"support_dual_head=YES\n", YLIBCSupportDualHead, 1},
      {"support_dual_head=no\n", YLIBCSupportDualHead, 0},
      {nullptr, YLIBCIsTESK, 0},
      {nullptr, YLIBCIsOrva, 0},
      {nullptr, YLIBCIsKelvasport, 0},
      {nullptr, YLIBCIsSupportRaid, 0},
      {nullptr, YLIBCIsSupportUart2, 0},
      {nullptr, CustomIsYes, 0},
  };
  for (const ProbeCase& c : cases) {
    SetUp();
    Lay(c.content);
    // Each probe runs in a fresh child, so an answer kept from an earlier case in this process
    // cannot be returned.
    int got = testbed::RunInChild([&] { return c.probe(); });
    EXPECT_EQ(got, c.answer) << (c.content ? c.content : "(no platform file)");
  }
  EXPECT_EQ(YLIBCInfoKeyIsYes(nullptr), 0);
}

TEST_F(Probe, AnswersAreKeptForTheProcess) {
  Lay("k9_zem=yes\nsupportraid=yes\n");
  // First call gives 1+1=2; after the file is rewritten to "no" the kept answers still give 1+1,
  // so 2*10+2=22, whereas rereading the file would give 20.
  EXPECT_EQ(testbed::RunInChild([] {
              int first = YLIBCIsTESK() + YLIBCIsSupportRaid();
              testbed::WriteFile(kPlatform, "k9_zem=no\nsupportraid=no\n");
              return first * 10 + YLIBCIsTESK() + YLIBCIsSupportRaid();
            }),
            22);
}

TEST_F(Probe, DualHeadMarkersOutliveTheProcess) {
  EXPECT_EQ(testbed::RunInChild([] { return YLIBCSupportDualHead(); }), 0);
  EXPECT_TRUE(std::filesystem::exists("/tmp/.not.dualhead")) << "left for a missing file";

  testbed::WriteFile("/tmp/.dualhead", "");
  Lay("support_dual_head=no\n");
  // With both markers present, .dualhead wins over the platform file's "no".
  EXPECT_EQ(testbed::RunInChild([] { return YLIBCSupportDualHead(); }), 1) << "both markers";
  unlink("/tmp/.not.dualhead");
  // The .dualhead marker alone still answers 1 against the platform file.
  EXPECT_EQ(testbed::RunInChild([] { return YLIBCSupportDualHead(); }), 1);

  unlink("/tmp/.dualhead");
  Lay("support_dual_head=yes\n");
  // With no marker, the platform file's "yes" is kept as a regular .dualhead file.
  EXPECT_EQ(testbed::RunInChild([] { return YLIBCSupportDualHead(); }), 1);
  struct stat st;
  ASSERT_EQ(lstat("/tmp/.dualhead", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Probe, APlantedMarkerLinkIsNeverFollowed) {
  Lay("support_dual_head=yes\n");
  ASSERT_EQ(symlink("/etc.defaults/planted", "/tmp/.dualhead"), 0);
  // Marks the log's current end so that only messages from this run are looked at below.
  testbed::LogCursor log;
  EXPECT_EQ(testbed::RunInChild([] { return YLIBCSupportDualHead(); }), 1);
  EXPECT_FALSE(std::filesystem::exists("/etc.defaults/planted"));
  // The link is removed and the marker made root's own in its place.
  struct stat st;
  ASSERT_EQ(lstat("/tmp/.dualhead", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(log.TextsOf("conf_support_dual_head").empty());
}

}  // namespace

namespace {

// A marker that another user made in "/tmp" keeps no answer; the answer the
// platform file gives is kept in root's own marker instead.
TEST_F(Probe, DualHeadMarkersOfAnotherUserCountForNothing) {
  const struct {
    const char *planted;
    const char *platform;
    int answer;
    const char *kept;
  } cases[] = {
      {"/tmp/.dualhead", "support_dual_head=no\n", 0, "/tmp/.not.dualhead"},
      {"/tmp/.not.dualhead", "support_dual_head=yes\n", 1, "/tmp/.dualhead"},
  };
  for (const auto &c : cases) {
    // Repeated per case so that the marker kept by the previous case is gone before the next user
    // plants one.
    SetUp();
    Lay(c.platform);
    ASSERT_EQ(testbed::RunAsNobody([&] {
                testbed::WriteFile(c.planted, "");
                return 0;
              }),
              0);
    // The planted marker must be ignored: the answer comes from the platform file and the kept
    // marker must be root's.
    EXPECT_EQ(testbed::RunInChild([] { return YLIBCSupportDualHead(); }), c.answer) << c.planted;
    struct stat st;
    ASSERT_EQ(lstat(c.kept, &st), 0) << c.planted;
    EXPECT_EQ(st.st_uid, 0u) << c.planted;
  }
}

}  // namespace
