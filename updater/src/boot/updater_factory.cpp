// Verification of the factory partition after an update. No model of this
// platform needs it; the attempts and the group-update rule stay in place
// for a model rule that would ask for it.

#include "updater_factory.h"

#include <cstdio>

#include "updater_exit_codes.h"
#include "updater_log.h"
#include "updater_settings.h"
#include "ylibc_checksum.h"
#include "zarn_boot.h"
#include "zarn_hw.h"

namespace {

constexpr int kAttempts = 5;
constexpr char kBootMount[] = "/tmp/bootmnt";

bool Verified(const char *folder) {
  if (ZARNChecksumVerifyDir(folder) == 0) return true;
  syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "ZARNFactoryVerifyPatch", __LINE__);
  return false;
}

// One attempt with a positive mask: 0 verified, else UPDT_EXIT_BOOT_PARTITION. A group update
// does not retry a failed verification.
int VerifyOnce(int mask, int attempt, int *pFailedGroup, bool *stop) {
  if (ZARNBootPart1Lock() != 0) {
    ZEM_LOG(LOG_ERR, "Failed to mount factory partition");
    return UPDT_EXIT_BOOT_PARTITION;
  }
  int verified = ZARNFactoryVerifyPatch(mask);
  ZARNBootPart1Unlock();
  if (verified == 0) return 0;
  ZEM_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
  if (gUpdtSettings.isGroup) {
    *pFailedGroup = 1;
    *stop = true;
  }
  return UPDT_EXIT_BOOT_PARTITION;
}

}  // namespace

extern "C" int UPDTFactoryUpgradeNeeded(void) {
  char version[32] = {};
  if (ZARNHWVersionGet(version, sizeof version) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get HW version");
  } else {
    ZEM_LOG(LOG_ERR, "This model %s needs no factory upgrade", version);
  }
  return 0;
}

extern "C" int ZARNFactoryVerifyPatch(int needMask) {
  if (needMask == 0) {
    UPDT_LOG_FN(LOG_ERR, "invalid parameters.");
    return -1;
  }
  if (needMask & UPDT_FACTORY_NEED_GRUB) {
    char grub[4096];
    snprintf(grub, sizeof grub, "%s/%s", kBootMount, "boot/grub/");
    if (!Verified(grub)) return -1;
  }
  if (needMask > 1 && !Verified(kBootMount)) return -1;
  return 0;
}

extern "C" int UPDTFactoryUpgrade(int *pFailedGroup) {
  if (pFailedGroup == nullptr) {
    ZEM_LOG(LOG_ERR, "Error parameter");
    ZARNBootPart1Unlock();
    return UPDT_EXIT_BOOT_PARTITION;
  }
  *pFailedGroup = 0;
  int result = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int mask = UPDTFactoryUpgradeNeeded();
    if (mask == 0) break;
    if (mask < 0) {
      ZEM_LOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
      result = mask;
      continue;
    }
    bool stop = false;
    result = VerifyOnce(mask, attempt, pFailedGroup, &stop);
    if (result == 0 || stop) break;
  }
  ZARNBootPart1Unlock();
  return result;
}

extern "C" int UPDTSkipBiosUpgrade(void) {
  ZEM_LOG(LOG_ERR, "Skip BIOS upgrade with this platform.");
  return 0;
}

extern "C" int UPDTSkipBiosUpgrade2(void) { return UPDTSkipBiosUpgrade(); }
