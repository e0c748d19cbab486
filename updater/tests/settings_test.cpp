// The run settings a run starts from before its command line is read.
#include <gtest/gtest.h>

#include <string>

#include "updater_settings.h"

namespace {

TEST(Settings, ARunStartsFromTheDefaults) {
  const UPDT_SETTINGS &s = gUpdtSettings;
  EXPECT_EQ(std::string(s.szVolume), "/volume1");
  EXPECT_EQ(std::string(s.szLanguage), "enu");
  EXPECT_EQ(std::string(s.szUpdaterPath), "");
  EXPECT_EQ(std::string(s.szRecoveryRoot), "");
  EXPECT_EQ(std::string(s.szPackageDir), "");
  // The thirteen flags go into one array so that a single loop can check that each of them starts
  // at 0.
  const int flags[] = {s.isGroup,       s.isSmallUpdate,   s.isDecompress,   s.isFinalLetterS,
                       s.isMigration,   s.isPreCheck,      s.isPreHook,      s.isPostHook,
                       s.isRecoveryCheck, s.isNetworkCheck, s.isNetworkInstall, s.isEmmcBoot,
                       s.isX86};
  for (int flag : flags) EXPECT_EQ(flag, 0);
  // A saved-directory descriptor of -1 means none is held yet, because 0 is itself a valid
  // descriptor.
  EXPECT_EQ(gUpdtState.fdSavedDir, -1);
  EXPECT_EQ(gUpdtState.exitCode, 0);
  EXPECT_EQ(gUpdtState.stage, 'A');
  EXPECT_EQ(gUpdtState.isBootUntouched, 1);
  EXPECT_EQ(gUpdtState.bootImageCount, 0);
}

}  // namespace
