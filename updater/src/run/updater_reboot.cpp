// The updater in place of "/sbin/reboot". Powering off with a scheduled
// power-on gives the machine a cold start, which the freshly written boot
// partition needs; a warm reboot would keep the old firmware state.
//
// On an installed system power-off and halt are links to the reboot
// command, so they are turned into copies of the saved original for as long
// as the updater stands in, and back into links afterwards. The installer's
// own system has no such links and only the reboot command is exchanged.

#include "updater_reboot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "updater_exit_codes.h"
#include "ylibc_proc.h"
#include "zarn_hw.h"
#include "zem_log.h"

namespace {

const char kReboot[] = "/sbin/reboot";
const char kRebootBackup[] = "/sbin/reboot.bak";
const char kPoweroff[] = "/sbin/poweroff";
const char kHalt[] = "/sbin/halt";
const char kInitrd[] = "/initrd";
const char kTovadPidFile[] = "/var/run/tovad.pid";
const char kNewReboot[] = "updater";  // the package folder is the current folder

constexpr int kTovadWaitSeconds = 5;
constexpr unsigned kAfterKillSeconds = 3;
constexpr uint8_t kEveryDay = 0x7F;

// The BIOS driver's clock: seconds, minutes and hours in the first three
// bytes, plain binary numbers.
struct HwClockRecord {
  uint8_t bytes[7];
};
constexpr unsigned long kIoctlClockGet = _IOWR('K', 0x05, HwClockRecord);
static_assert(kIoctlClockGet == 0xC0074B05);

struct ClockTime {
  int seconds;
  int minutes;
  int hours;
};

bool IsInstalledSystem() { return access(kInitrd, F_OK) == 0; }

// The exit code, or -1 when the command could not run or was ended by a
// signal: a copy that was killed half-way has not made the file.
int Run(const char *program, const char *a, const char *b, const char *c) {
  return YLIBCExecl(program, 0, a, b, c, static_cast<char *>(nullptr));
}

int CopyCommand(const char *from, const char *to) { return Run("/bin/cp", "-af", from, to); }
int LinkCommand(const char *target, const char *name) { return Run("/bin/ln", "-s", target, name); }


// Log lines of the four steps that remake power-off and halt.
struct PowerCommandTexts {
  const char *removePoweroff;
  const char *removeHalt;
  const char *makePoweroff;
  const char *makeHalt;
};

const PowerCommandTexts kReplaceTexts = {
    "failed to remove original poweroff.", "failed to remove original halt.",
    "failed to create new poweroff.", "failed to create new halt."};
const PowerCommandTexts kRestoreTexts = {
    "failed to remove replaced poweroff.", "failed to remove replaced halt.",
    "failed to restore poweroff.", "failed to restore halt."};

// Removes power-off and halt and makes both anew from source.
int RemakePowerCommands(int (*make)(const char *, const char *), const char *source,
                        const PowerCommandTexts &texts) {
  if (unlink(kPoweroff) != 0) {
    ZEM_LOG(LOG_ERR, "%s", texts.removePoweroff);
    return -1;
  }
  if (unlink(kHalt) != 0) {
    ZEM_LOG(LOG_ERR, "%s", texts.removeHalt);
    return -1;
  }
  int rc = make(source, kPoweroff);
  if (rc != 0) {
    ZEM_LOG(LOG_ERR, "%s", texts.makePoweroff);
    return rc;
  }
  rc = make(source, kHalt);
  if (rc != 0) ZEM_LOG(LOG_ERR, "%s", texts.makeHalt);
  return rc;
}

// The daemon writes its last events while the system goes down; it gets a
// few seconds to finish before it is killed.
void WaitForTovad() {
  int pid = YLIBCProcPidFileRead(kTovadPidFile);
  if (pid <= 0) return;
  for (int left = kTovadWaitSeconds; left > 0; --left) {
    if (!YLIBCProcAlive(pid)) return;
    ZEM_LOG(LOG_ERR, "Waiting for tovad terminatation --- %d", left);
    sleep(1);
  }
  ZEM_LOG(LOG_ERR, "Send SIGKILL to Tovad");
  kill(pid, SIGKILL);
  sleep(kAfterKillSeconds);
}

bool LocalTime(ClockTime *now) {
  time_t t = time(nullptr);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to get current time.");
    return false;
  }
  *now = {local.tm_sec, local.tm_min, local.tm_hour};
  return true;
}

// The installer's system has no time zone set up; the hardware clock is the
// time there. A reading outside the clock's ranges would arm a time that
// never comes.
bool HardwareTime(ClockTime *now) {
  int fd = ZARNBiosOpen();
  if (fd < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get device.");
    return false;
  }
  HwClockRecord record = {};
  int rc = ioctl(fd, kIoctlClockGet, &record);
  close(fd);
  *now = {record.bytes[0], record.bytes[1], record.bytes[2]};
  if (rc < 0 || now->seconds > 60 || now->minutes > 59 || now->hours > 23) {
    ZEM_LOG(LOG_ERR, "Failed to get current time.");
    return false;
  }
  return true;
}

// lead minutes from now, one more when the current minute is past its half.
ZARN_POWER_ON_ENTRY PowerOnAfter(const ClockTime &now, int lead) {
  int minute = now.minutes + lead + (now.seconds > 29 ? 1 : 0);
  int hour = now.hours;
  if (minute > 59) {
    minute -= 60;
    hour += 1;
  }
  if (hour > 23) hour -= 24;
  return {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), kEveryDay};
}

}  // namespace

extern "C" int UPDTReplaceRebootBinaries(void) {
  // Never over an existing backup: it holds the system's own command from an
  // earlier exchange, and this one would save the updater in its place.
  if (renameat2(AT_FDCWD, kReboot, AT_FDCWD, kRebootBackup, RENAME_NOREPLACE) != 0) {
    ZEM_LOG(LOG_ERR, "failed to backup reboot binary.");
    return -1;
  }
  if (IsInstalledSystem()) {
    int rc = RemakePowerCommands(CopyCommand, kRebootBackup, kReplaceTexts);
    if (rc != 0) return rc;
  }
  int rc = CopyCommand(kNewReboot, kReboot);
  if (rc != 0) ZEM_LOG(LOG_ERR, "failed to create new reboot.");
  return rc;
}

extern "C" int UPDTRestoreRebootBinaries(void) {
  if (access(kRebootBackup, F_OK) != 0) {
    ZEM_LOG(LOG_ERR, "backup file does not exist.");
    return -1;
  }
  if (unlink(kReboot) != 0) {
    ZEM_LOG(LOG_ERR, "failed to remove replaced reboot.");
    return -1;
  }
  if (rename(kRebootBackup, kReboot) != 0) {
    ZEM_LOG(LOG_ERR, "failed to restore reboot binary.");
    return -1;
  }
  if (!IsInstalledSystem()) return 0;
  return RemakePowerCommands(LinkCommand, kReboot, kRestoreTexts);
}

extern "C" int UPDTRebootPrepare(void) {
  WaitForTovad();
  bool installed = IsInstalledSystem();
  ClockTime now;
  if (!(installed ? LocalTime(&now) : HardwareTime(&now))) return -1;
  ZARN_POWER_ON_SCHEDULE schedule = {};
  schedule.count = 1;
  schedule.enabled = 1;
  schedule.entries[0] = PowerOnAfter(now, installed ? 2 : 1);
  if (ZARNExternalAutoPowerOnHWSet(&schedule) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
    return -1;
  }
  return 0;
}

extern "C" int UPDTRebootMain(const char *szProgramPath) {
  if (szProgramPath == nullptr) {
    ZEM_LOG(LOG_ERR, "Invalid parameter.");
    return UPDT_EXIT_BAD_COMMAND_LINE;
  }
  const char *slash = strrchr(szProgramPath, '/');
  const char *name = slash != nullptr ? slash + 1 : szProgramPath;
  if (strcmp(name, "reboot") != 0) return 1;
  if (UPDTRebootPrepare() == 0) Run(kPoweroff, nullptr, nullptr, nullptr);
  return 0;
}
