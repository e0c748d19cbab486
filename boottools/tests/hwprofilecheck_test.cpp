// The profile fit on a guest with four CPUs (a cpu list bound over the
// kernel's), against profile and limit files at their fixed paths.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ram_size.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(RamSize, CountsOneUnitMoreThanTheWholeUnits) {
  struct {
    uint64_t bytes;
    uint32_t mib;
  } cases[] = {{1024 * kMiB, 1088}, {1000 * kMiB, 1024}, {1536 * kMiB, 2048},
               {3891 * kMiB, 4096}, {4096 * kMiB, 5120}};
  for (const auto& c : cases) EXPECT_EQ(RamSizeMiB(c.bytes), c.mib) << c.bytes;
}

const char kConf[] = "/usr/zarn/zarnorva/conf/";
const char kInfo[] = "/etc.defaults/zarninfo.conf";
const char kNotified[] = "/tmp/notified";

class HwProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::WriteFile("/tmp/cpu.online", "0-3\n");
    ASSERT_EQ(mount("/tmp/cpu.online", "/sys/devices/system/cpu/online", nullptr, MS_BIND,
                    nullptr), 0);
    std::filesystem::create_directories(kConf);
    std::filesystem::create_directories("/etc.defaults");
    unlink(kNotified);
    testbed::WriteScript("/usr/zarn/bin/zarnzemnotify",
                         std::string("#!/bin/sh\necho \"$*\" > ") + kNotified + "\n");
    WriteProfiles("vcpucore=\"8\"\nvram=\"1\"\n");
    testbed::WriteFile(std::string(kConf) + "orva_service_strict_limit.conf",
                       "[P1]\nsmb=\"8\"\n[P2]\nsmb=\"4\"\nnfs=\"2\"\n");
    testbed::WriteFile(std::string(kConf) + "orva_service_soft_limit.conf",
                       "[P1]\nsmb=\"80\"\n[P2]\nsmb=\"40\"\nnfs=\"20\"\n");
  }
  void TearDown() override { umount2("/sys/devices/system/cpu/online", MNT_DETACH); }

  // P1's needs as lines of its section.
  static void WriteProfiles(const std::string& p1Needs) {
    testbed::WriteFile(std::string(kConf) + "orva_profile.conf",
                       "[orva_profile_priority]\norva_profile_priority=\"P1 P2 P3\"\n"
                       "[P1]\n" + p1Needs +
                       "[P2]\nvcpucore=\"4\"\nvram=\"1\"\n"
                       "[P3]\nvcpucore=\"2\"\nvram=\"1\"\n");
  }

  static int Run() {
    return testbed::RunInChild([] {
      execl(HWPROFILECHECK_PATH, HWPROFILECHECK_PATH, static_cast<char*>(nullptr));
      return 127;
    });
  }
};

// A need is read as strtoul reads it: leading blanks and a sign are taken,
// reading stops at the first other character. Only a need without digits
// or beyond 32 bits keeps its profile from fitting. P1 needs 4 CPUs at most
// here, so it is the soft profile whenever its need is read.
TEST_F(HwProfile, NeedsAreReadAsUnsignedDecimalNumbers) {
  const struct {
    const char *vcpucore, *vram;
    const char *soft;
  } cases[] = {
      {"4 ", "1", "P1"},          {"+2", "1", "P1"},         {" \t3", "1", "P1"},
      {"4cores", "1", "P1"},      {"2", "+1 MiB", "P1"},      {"2", "0", "P1"},
      {"", "1", "P2"},            {"cores", "1", "P2"},       {"-1", "1", "P2"},
      {"4294967296", "1", "P2"},  {"2", "99999999999", "P2"}, {"+", "1", "P2"},
  };
  for (const auto &c : cases) {
    WriteProfiles(std::string("vcpucore=\"") + c.vcpucore + "\"\nvram=\"" + c.vram + "\"\n");
    testbed::WriteFile(kInfo, "");
    EXPECT_EQ(Run(), 0) << c.vcpucore << "/" << c.vram;
    EXPECT_NE(testbed::ReadFile(kInfo).find(std::string("orva_hw_soft_profile=\"") + c.soft),
              std::string::npos)
        << c.vcpucore << "/" << c.vram;
  }
}

TEST_F(HwProfile, HeaviestFittingProfileWithoutAnEarlierStrictOne) {
  // P1 asks for more memory than any guest has, then for none at all.
  WriteProfiles("vcpucore=\"2\"\nvram=\"99999999\"\n");
  testbed::WriteFile(kInfo, "zarnbios=\"tolx64\"\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testbed::ReadFile(kInfo),
            "zarnbios=\"tolx64\"\norva_hw_strict_profile=\"P2\"\nsmb=\"40\"\nnfs=\"20\"\n"
            "orva_hw_soft_profile=\"P2\"\n");
  EXPECT_FALSE(std::filesystem::exists(kNotified));
}

TEST_F(HwProfile, ProfileWithoutMemoryNeedIsSkipped) {
  WriteProfiles("vcpucore=\"2\"\n");
  testbed::WriteFile(kInfo, "");
  testbed::LogCursor log;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(log.TextsOf("s72_hwprofilecheck", 1),
            std::vector<std::string>{"Profile P1 doesn't have key vram, skip this profile"});
  EXPECT_NE(testbed::ReadFile(kInfo).find("orva_hw_soft_profile=\"P2\""), std::string::npos);
}

TEST_F(HwProfile, HeavierStrictProfileIsKeptAndNotified) {
  testbed::WriteFile(kInfo, "orva_hw_strict_profile=\"P1\"\n");
  testbed::LogCursor log;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testbed::ReadFile(kInfo),
            "orva_hw_strict_profile=\"P1\"\nsmb=\"40\"\norva_hw_soft_profile=\"P2\"\nnfs=\"20\"\n");
  EXPECT_EQ(testbed::ReadFile(kNotified),
            "@administrators zemnotify:system_event orva:software_spec_not_match_suggestion\n");
  EXPECT_EQ(log.TextsOf("s72_hwprofilecheck", 1),
            std::vector<std::string>{"Warn: Using profile with lower priority"});
}

// A notifier that never ends is stopped after its 10 s: the boot goes on,
// the notification counts as failed and both profiles are still written.
TEST_F(HwProfile, AHungNotifierIsStoppedAndTheProfilesStillWritten) {
  testbed::WriteScript("/usr/zarn/bin/zarnzemnotify", "#!/bin/sh\nexec sleep 600\n");
  testbed::WriteFile(kInfo, "orva_hw_strict_profile=\"P1\"\n");
  testbed::LogCursor log;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(), 0);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(log.TextsOf("s72_hwprofilecheck", 2),
            (std::vector<std::string>{"Warn: Using profile with lower priority",
                                      "Failed to notify UI"}));
  EXPECT_EQ(testbed::ReadFile(kInfo),
            "orva_hw_strict_profile=\"P1\"\nsmb=\"40\"\norva_hw_soft_profile=\"P2\"\nnfs=\"20\"\n");
}

TEST_F(HwProfile, LighterStrictProfileIsReplaced) {
  testbed::WriteFile(kInfo, "orva_hw_strict_profile=\"P3\"\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_NE(testbed::ReadFile(kInfo).find("orva_hw_strict_profile=\"P2\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(kNotified));
}

TEST_F(HwProfile, UnknownStrictProfileWritesNothing) {
  testbed::WriteFile(kInfo, "orva_hw_strict_profile=\"P9\"\n");
  testbed::LogCursor log;
  EXPECT_EQ(Run(), 255);
  EXPECT_EQ(testbed::ReadFile(kInfo), "orva_hw_strict_profile=\"P9\"\n");
  EXPECT_EQ(log.TextsOf("s72_hwprofilecheck", 2),
            (std::vector<std::string>{"Strict profile P9 not found",
                                      "Failed to get old strict profile"}));
}

TEST_F(HwProfile, NoFittingProfileWritesNothing) {
  testbed::WriteFile("/tmp/cpu.online", "0\n");
  testbed::WriteFile(kInfo, "");
  testbed::LogCursor log;
  EXPECT_EQ(Run(), 255);
  EXPECT_EQ(testbed::ReadFile(kInfo), "");
  EXPECT_EQ(log.TextsOf("s72_hwprofilecheck", 2),
            (std::vector<std::string>{"No available profile found",
                                      "Failed to get heaviest profile"}));
}

// Each edition reads its own profile and limit files and writes its own
// keys; the other edition's files are laid too, with other profiles, and
// must not be read.
struct Edition {
  const char *name;
  const char *marker;  // what the platform file says of the edition
  const char *prefix;  // of its files and keys
  const char *other;
};

class EditionRow : public HwProfile, public ::testing::WithParamInterface<Edition> {
 protected:
  static void LayEdition(const std::string &prefix, const std::string &profile) {
    testbed::WriteFile(std::string(kConf) + prefix + "_profile.conf",
                       "[" + prefix + "_profile_priority]\n" + prefix + "_profile_priority=\"" +
                           profile + "\"\n[" + profile + "]\nvcpucore=\"1\"\nvram=\"1\"\n");
    testbed::WriteFile(std::string(kConf) + prefix + "_service_strict_limit.conf",
                       "[" + profile + "]\nstrict=\"" + prefix + "\"\n");
    testbed::WriteFile(std::string(kConf) + prefix + "_service_soft_limit.conf",
                       "[" + profile + "]\nsoft=\"" + prefix + "\"\n");
  }
};

TEST_P(EditionRow, UsesItsOwnFilesAndKeys) {
  const Edition &e = GetParam();
  LayEdition(e.prefix, std::string(e.prefix) + "-small");
  LayEdition(e.other, std::string(e.other) + "-small");
  testbed::WriteFile(kInfo, e.marker);
  EXPECT_EQ(Run(), 0);
  const std::string p = e.prefix;
  EXPECT_EQ(testbed::ReadFile(kInfo), std::string(e.marker) + p + "_hw_strict_profile=\"" + p +
                                          "-small\"\nstrict=\"" + p + "\"\n" + p +
                                          "_hw_soft_profile=\"" + p + "-small\"\nsoft=\"" + p +
                                          "\"\n");
}

INSTANTIATE_TEST_SUITE_P(Table, EditionRow,
                         ::testing::Values(Edition{"Vm", "", "orva", "tesk"},
                                           Edition{"Cloud", "k9_zem=\"yes\"\n", "tesk", "orva"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
