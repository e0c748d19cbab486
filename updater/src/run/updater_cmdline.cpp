// The updater's command line. One run does one job: the options fill the run
// settings, -f and -b run at once while the options are read, and after the
// last option the mode flags choose among the checks, the hooks and the
// update itself.

#define ZEM_LOG_MODULE "updater"

#include "updater_cmdline.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater_exit_codes.h"
#include "updater_factory.h"
#include "updater_flow.h"
#include "updater_hook.h"
#include "updater_modes.h"
#include "updater_settings.h"
#include "updater_status.h"
#include "updater_util.h"
#include "ylibc_probe.h"
#include "zarn_boot.h"
#include "zem_log.h"

namespace {

const char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
const char kInitrd[] = "/initrd";
const char kDisableNcq[] = "/usr/zarn/etc/rc.d/J30DisableNCQ.sh";

// Options that end the run while the options are still being read.
constexpr int kKeepReading = 1000;

// The folders that -d and -a name, whole: the settings keep them cut to their
// buffers, and a cut path would have the checks look at another folder.
const char *gCheckedPackageDir = "";
const char *gCheckedRecoveryRoot = "";

const char *const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to ZarnUpgrade.tar, default to mv hda1.tgz to ZarnUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

template <size_t N>
void SetText(char (&field)[N], const char *text) {
  snprintf(field, N, "%s", text != nullptr ? text : "");
}

// A volume or folder that does not fit its field is refused: a cut path
// names another folder, which the update would then write to.
template <size_t N>
bool SetWhole(char (&field)[N], int option, const char *text) {
  if (strlen(text) < N) {
    SetText(field, text);
    return true;
  }
  ZEM_LOG(LOG_ERR, "updater: argument of -%c is longer than %zu characters", option, N - 1);
  return false;
}

void Start(const char *program) {
  UPDT_SETTINGS &s = gUpdtSettings;
  s.isX86 = ZARNPlatformIsX86();
  s.isEmmcBoot = YLIBCInfoKeyIsYes("support_emmc_boot");
  ZEM_LOG(LOG_ERR, "Start of the updater...");
  UPDTLog("Start of the update...");
  // The update finds its package beside the program, so the path is kept
  // for every job, not only for the pre-update check.
  SetText(s.szUpdaterPath, program);
}

int PrintUsage() {
  char banner[64];
  snprintf(banner, sizeof(banner), "updater, built %s %s", __DATE__, __TIME__);
  puts(banner);
  for (const char *line : kUsage) puts(line);
  return 0;
}

int BadOption() {
  UPDTSetProgressSure('A', UPDT_PROGRESS_BAD_COMMAND_LINE);
  return UPDT_EXIT_BAD_COMMAND_LINE;
}

int EnterOptionDir(int option, const char *dir) {
  UPDT_SETTINGS &s = gUpdtSettings;
  memset(s.szPackageDir, 0, sizeof(s.szPackageDir));
  if (!SetWhole(s.szPackageDir, option, dir)) return BadOption();
  if (chdir(s.szPackageDir) != 0) {
    ZEM_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    return UPDT_EXIT_NO_PACKAGE_DIR;
  }
  return 0;
}

int FactoryMode(const char *dir) {
  int r = EnterOptionDir('f', dir);
  if (r != 0) return r;
  int failedOnItsOwn = 0;
  return UPDTFactoryUpgrade(&failedOnItsOwn);
}

// No platform of ours has a BIOS to write: -b says so, as a line of the
// command line (the flash phase says it as the factory step's), and succeeds.
int FirmwareMode(const char *dir) {
  int r = EnterOptionDir('b', dir);
  if (r != 0) return r;
  ZEM_LOG(LOG_ERR, "Skip BIOS upgrade with this platform.");
  return 0;
}

int SetHookFlag(const char *type) {
  if (strcmp(type, "pre") == 0) {
    gUpdtSettings.isPreHook = 1;
  } else if (strcmp(type, "post") == 0) {
    gUpdtSettings.isPostHook = 1;
  } else {
    ZEM_LOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
    return BadOption();
  }
  return kKeepReading;
}

// One option: kKeepReading, or the exit code when the option ends the run.
int ReadOption(int option) {
  UPDT_SETTINGS &s = gUpdtSettings;
  switch (option) {
    case 'h': return PrintUsage();
    case 'g':
      s.isGroup = 1;
      if (s.isEmmcBoot == 1) SetText(s.szVolume, "/tmp");
      break;
    case 'x': s.isDecompress = 1; break;
    case 's': s.isFinalLetterS = 1; break;
    case 'p': s.isPreCheck = 1; break;
    case 'v':
      if (!SetWhole(s.szVolume, option, optarg)) return BadOption();
      break;
    case 'i': s.isMigration = 1; break;
    case 'r':
      s.isSmallUpdate = 1;
      if (!SetWhole(s.szVolume, option, optarg)) return BadOption();
      break;
    case 'd':
      s.isNetworkCheck = 1;
      SetText(s.szVolume, optarg);
      gCheckedPackageDir = optarg;
      break;
    case 'a':
      s.isRecoveryCheck = 1;
      SetText(s.szRecoveryRoot, optarg);
      gCheckedRecoveryRoot = optarg;
      break;
    case 'f': return FactoryMode(optarg);
    case 'b': return FirmwareMode(optarg);
    case 'k': return SetHookFlag(optarg);
    case 'l':
      if (optarg[0] != '\0') SetText(s.szLanguage, optarg);
      break;
    default:
      ZEM_LOG(LOG_ERR, "updater: invalid option [%c]", option);
      return BadOption();
  }
  return kKeepReading;
}

// The installer's system has no "/initrd"; there the disks' command queueing
// is switched off before anything is written to them.
void DetectNetworkInstall() {
  if (access(kInitrd, F_OK) == 0) return;
  gUpdtSettings.isNetworkInstall = 1;
  if (access(kDisableNcq, F_OK) == 0 && system(kDisableNcq) == 0) {
    ZEM_LOG(LOG_ERR, "Disable NCQ done");
  }
}

int RunChosenMode() {
  const UPDT_SETTINGS &s = gUpdtSettings;
  DetectNetworkInstall();
  if (s.isNetworkCheck) {
    if (s.isNetworkInstall) return UPDTNetworkInstallCheck(gCheckedPackageDir);
    ZEM_LOG(LOG_ERR, "Bad parameters: is network install: %d", 0);
    return UPDT_EXIT_BAD_COMMAND_LINE;
  }
  if (s.isRecoveryCheck) return UPDTRecoveryCheck(gCheckedRecoveryRoot);
  // The installer runs no checks or hooks of the installed system.
  if (s.isNetworkInstall) return UPDTUpdateFlow();
  if (s.isPreCheck) return UPDTPreCheck();
  if (s.isPreHook) return UPDTRunHooks(1);
  if (s.isPostHook) return UPDTRunHooks(0);
  return UPDTUpdateFlow();
}

}  // namespace

extern "C" int UPDTMain(int argc, char **argv) {
  const char *program = argc > 0 ? argv[0] : nullptr;
  if (program == nullptr) return UPDT_EXIT_BAD_COMMAND_LINE;
  Start(program);
  for (int option; (option = getopt(argc, argv, kOptions)) != -1;) {
    int r = ReadOption(option);
    if (r != kKeepReading) return r;
  }
  return RunChosenMode();
}
