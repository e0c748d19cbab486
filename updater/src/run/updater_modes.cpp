// The check modes that look past the running system: during a network
// install, whether the package may go onto the system found on the disk
// (-d); and whether the recovery copy under another root verifies (-a).

#define ZEM_LOG_MODULE "updater"

#include "updater_modes.h"

#include <cstdio>

#include "updater.h"
#include "updater_exit_codes.h"
#include "updater_settings.h"
#include "updater_util.h"
#include "updater_version.h"
#include "zem_log.h"

namespace {

const char kRootMount[] = "/tmpRoot";
const char kPatchFolder[] = "/.zarn/patch";

int CheckDiskSystem(const char *packageDir) {
  if (UPDTMountSystemPartition() != 0) {
    ZEM_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    return UPDT_EXIT_NOT_MOUNTED;
  }
  UPDT_SYS_INFO system{};
  int err = 0;
  // A disk without a readable system takes any package.
  if (UPDTGetSysInfo(kRootMount, &system, &err) != 0) return 0;
  UPDT_PATCH_INFO patch{};
  if (UPDTGetPatchInfo(packageDir, &patch, &err) != 0) return err;
  if (UPDTCheckVersion(&system, &patch, gUpdtSettings.isNetworkInstall, 1, &err) != 0) return err;
  return 0;
}

}  // namespace

extern "C" int UPDTNetworkInstallCheck(const char *szPackageDir) {
  int result = CheckDiskSystem(szPackageDir);
  UPDTUmount(kRootMount);
  return result;
}

extern "C" int UPDTRecoveryCheck(const char *szRoot) {
  char folder[1024];
  int n = snprintf(folder, sizeof(folder), "%s%s", szRoot, kPatchFolder);
  // A cut path would verify another folder.
  bool fits = n >= 0 && static_cast<size_t>(n) < sizeof(folder);
  if (fits && ZARNBootVerifyPatch(folder) == 0) return 0;
  ZEM_LOG(LOG_ERR, "fail to verify recover patch at %s", folder);
  return UPDT_EXIT_RECOVERY_UNVERIFIED;
}
