// The updater's run settings and flow state, with the defaults a run starts
// from. The command line changes the settings; the flow changes only the
// package directory among them.

#include "updater_settings.h"

extern "C" {

UPDT_SETTINGS gUpdtSettings = {
    .szVolume = "/volume1",
    .szLanguage = "enu",
    .szUpdaterPath = "",
    .szRecoveryRoot = "",
    .szPackageDir = "",
    .isGroup = 0,
    .isSmallUpdate = 0,
    .isDecompress = 0,
    .isFinalLetterS = 0,
    .isMigration = 0,
    .isPreCheck = 0,
    .isPreHook = 0,
    .isPostHook = 0,
    .isRecoveryCheck = 0,
    .isNetworkCheck = 0,
    .isNetworkInstall = 0,
    .isEmmcBoot = 0,
    .isX86 = 0,
};

UPDT_RUN_STATE gUpdtState = {
    .fdSavedDir = -1,
    .patch = {},
    .isBootUntouched = 1,  // nothing is written before the flash phase
    .stage = 'A',
    .exitCode = 0,
    .bootImages = {},
    .bootImageCount = 0,
};

}  // extern "C"
