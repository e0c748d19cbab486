// Freezing and thawing every mounted file system for a host snapshot.
//
// The host names a reason; it is kept in a small file while the file systems
// are frozen, so a second freeze is refused and only the same reason thaws.
// The system log service is stopped while frozen, so every message of this
// module goes to the console, never to the system log.
#include <fcntl.h>
#include <json-c/json.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "freeze_hold.h"
#include "guest_command.h"
#include "handler_version.h"
#include "mount_info.h"
#include "reply_text.h"
#include "ylibc_file.h"
#include "ylibc_own.h"
#include "ylibc_servicectl.h"
#include "zem_log.h"

namespace {

constexpr char kConsole[] = "/dev/console";
constexpr char kReasonPath[] = "/tmp/.orva.freeze.reason";
constexpr char kReasonTemp[] = "/tmp/.orva.freeze.reason.XXXXXX";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kLogService[] = "syslog-ng";
constexpr char kCompactFailure[] = "{\"success\":false}";
constexpr size_t kReasonTextMax = 1023;
// Each FITHAW undoes one freeze; a file system frozen more often than this
// is left as it is rather than kept in a loop.
constexpr int kThawLimit = 64;

#define CONSOLE_LOG(fmt, ...)                                                                \
  ConsoleLog("%.*s:%d " fmt, zem_log::ModuleLength(ZEM_LOG_MODULE), ZEM_LOG_MODULE, __LINE__ \
             __VA_OPT__(, ) __VA_ARGS__)

// One time-stamped line on the console, written at once so that the lines of
// concurrent commands never mix. The console is opened without blocking and
// without becoming the process's controlling terminal; a console that cannot
// be opened loses the line.
__attribute__((format(printf, 1, 2))) void ConsoleLog(const char *fmt, ...) {
  int savedErrno = errno;  // for %m
  int fd = open(kConsole, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return;
  }
  char line[8192];
  char stamp[80] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof stamp, "%c", &local) == 0) {
    stamp[0] = '\0';
  }
  int head = snprintf(line, sizeof line, "%s ", stamp);
  va_list args;
  va_start(args, fmt);
  errno = savedErrno;
  vsnprintf(line + head, sizeof line - head, fmt, args);
  va_end(args);
  size_t len = strlen(line);
  if (len == sizeof line - 1) line[len - 1] = '\n';  // a cut line still ends
  (void)!write(fd, line, len);
  close(fd);
  errno = savedErrno;
}

struct JsonPut {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Held for the whole command; released when the descriptor closes.
class FreezeLock {
 public:
  FreezeLock() = default;
  ~FreezeLock() {
    if (fd_ >= 0) close(fd_);
  }
  FreezeLock(const FreezeLock &) = delete;
  FreezeLock &operator=(const FreezeLock &) = delete;

  // Waits for the lock: a freeze.
  bool Take() {
    if (!Open()) return false;
    int rc;
    while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) CONSOLE_LOG("Failed to lock %s [%m]\n", freeze_hold::kLockPath);
    return rc == 0;
  }

  // Takes the lock only when it is free at once: a thaw, which nothing may
  // hold up, goes ahead either way.
  void TryTake() {
    if (Open() && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      CONSOLE_LOG("Thawing without the lock %s [%m]\n", freeze_hold::kLockPath);
    }
  }

 private:
  bool Open() {
    fd_ = freeze_hold::OpenLock();
    if (fd_ < 0) CONSOLE_LOG("Failed to open %s\n", freeze_hold::kLockPath);
    return fd_ >= 0;
  }

  int fd_ = -1;
};

// Mount points are opened only to reach their file system: never waiting on
// a FIFO, never taking a terminal that is mounted over a path.
int OpenMountPoint(const char *path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int ParseFreezeReason(const char *text, int32_t *reason) {
  if (text == nullptr || reason == nullptr) {
    CONSOLE_LOG("Bad parameter\n");
    return -1;
  }
  JsonPtr root(json_tokener_parse(text));
  if (!root) {
    CONSOLE_LOG("Failed to parse json %s\n", text);
    return -1;
  }
  json_object *member = nullptr;
  if (!json_object_object_get_ex(root.get(), "freeze_reason", &member)) {
    CONSOLE_LOG("Failed to get reason\n");
    return -1;
  }
  // Read wide: json-c would clamp a larger number into range unnoticed.
  int64_t value = json_object_is_type(member, json_type_int) ? json_object_get_int64(member) : 0;
  if (!json_object_is_type(member, json_type_int) || value < INT32_MIN || value > INT32_MAX) {
    CONSOLE_LOG("Json format error %s\n", text);
    return -1;
  }
  *reason = static_cast<int32_t>(value);
  return 0;
}

// The reason file lies in world-writable "/tmp": only a regular file of
// root's is one that a freeze wrote; anything else in its place was planted
// and counts as no reason held.
bool IsPlanted(int fd) {
  bool planted = fd < 0 ? errno == ELOOP : !freeze_hold::IsRootsFile(fd);
  if (planted) CONSOLE_LOG("Ignored %s: not a regular file of root\n", kReasonPath);
  return planted;
}

int GetFreezeReason(int32_t *reason) {
  if (reason == nullptr) return -1;
  *reason = 0;
  if (!YLIBCFileExist(kReasonPath)) return 0;
  int fd = open(kReasonPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (IsPlanted(fd)) {
    if (fd >= 0) close(fd);
    return 0;
  }
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "r");
  if (fp == nullptr) {
    if (fd >= 0) close(fd);
    CONSOLE_LOG("Failed to open %s\n", kReasonPath);
    return -1;
  }
  char line[1024] = {};
  bool read = fgets(line, sizeof line, fp) != nullptr;
  fclose(fp);
  if (!read) {
    CONSOLE_LOG("Failed to fgets\n");
    return -1;
  }
  if (ParseFreezeReason(line, reason) < 0) {
    CONSOLE_LOG("Failed to parse reason\n");
    return -1;
  }
  return 0;
}

// {"freeze_reason": reason} as json-c writes it; false when it cannot be
// made or would not fit the file's line.
bool ReasonText(int32_t reason, std::string *text) {
  JsonPtr obj(json_object_new_object());
  if (!obj || json_object_object_add(obj.get(), "freeze_reason", json_object_new_int(reason)) != 0) {
    CONSOLE_LOG("Failed to alloc new json object\n");
    return false;
  }
  const char *json = json_object_to_json_string(obj.get());
  if (json == nullptr) {
    CONSOLE_LOG("Failed to convert json object to string\n");
    return false;
  }
  if (strlen(json) > kReasonTextMax) {
    CONSOLE_LOG("Buffer size not enough\n");
    return false;
  }
  *text = json;
  return true;
}

bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The reason file is replaced as a whole: a reader finds the old reason or
// the new one, never a part, and a freeze whose reason cannot be recorded
// fails before anything is frozen. A folder that a local user made at the
// name would make every rename fail: it is moved aside first.
bool ReplaceReasonFile(const std::string &text) {
  char temp[sizeof kReasonTemp];
  memcpy(temp, kReasonTemp, sizeof kReasonTemp);
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    CONSOLE_LOG("Failed to open %s\n", temp);
    return false;
  }
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written) {
    CONSOLE_LOG("Failed to write %s [%m]\n", temp);
  } else if (YLIBCOwnClaim(kReasonPath, S_IFREG) < 0 || rename(temp, kReasonPath) != 0) {
    CONSOLE_LOG("Failed to rename %s to %s [%m]\n", temp, kReasonPath);
    written = false;
  }
  if (!written) unlink(temp);
  return written;
}

int SetFreezeReason(int32_t reason) {
  if (reason == 0) {
    if (YLIBCOwnMoveAside(kReasonPath) != 0) {
      CONSOLE_LOG("Failed to unlink reason path [%m]\n");
      return -1;
    }
    return 0;
  }
  std::string text;
  if (!ReasonText(reason, &text)) {
    CONSOLE_LOG("Failed to convert reason to json string\n");
    return -1;
  }
  return ReplaceReasonFile(text) ? 0 : -1;
}

// One mounted file system and every mount of it, in mountinfo order.
struct FileSystem {
  std::string superBlock;                  // "major:minor"
  std::vector<cmdd::MountInfoEntry> mounts;
};
using MountList = std::vector<FileSystem>;

// A freeze must see every file system, so a line it cannot read fails it;
// a thaw passes over such a line and thaws what it can read.
enum class BadLines { kFail, kSkip };

int AddMountLine(char *line, MountList *list, BadLines bad) {
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  cmdd::MountInfoEntry entry;
  if (!cmdd::ParseMountInfoLine(std::string_view(line, len), &entry)) {
    CONSOLE_LOG("Failed to scan current line [%s]\n", line);
    return bad == BadLines::kSkip ? 0 : -1;
  }
  // One entry per file system: bind mounts and further mounts of the same
  // super block share its device number, whatever their source text says.
  for (FileSystem &fs : *list) {
    if (fs.superBlock == entry.superBlock) {
      fs.mounts.push_back(std::move(entry));
      return 0;
    }
  }
  list->push_back(FileSystem{entry.superBlock, {entry}});
  return 0;
}

int GetMountList(MountList *list, BadLines bad) {
  FILE *fp = fopen(kMountInfo, "re");
  if (fp == nullptr) return -1;
  char *line = nullptr;
  size_t room = 0;
  int rc = 0;
  try {
    while (rc == 0 && getline(&line, &room, fp) >= 0) rc = AddMountLine(line, list, bad);
  } catch (const std::bad_alloc &) {
    CONSOLE_LOG("Failed to alloc list\n");
    rc = -1;
  }
  if (rc == 0 && ferror(fp)) rc = -1;
  free(line);
  fclose(fp);
  return rc;
}

// The id of the mount that fd lies on; -1 when the kernel cannot tell.
long MountIdOf(int fd) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) {
    return -1;
  }
  return static_cast<long>(stx.stx_mnt_id);
}

bool IsMountOf(const FileSystem &fs, long mountId) {
  return std::any_of(fs.mounts.begin(), fs.mounts.end(),
                     [mountId](const cmdd::MountInfoEntry &m) { return m.mountId == mountId; });
}

// Opens the file system through the first of its mounts that reaches it, and
// names the path it took. A mount point that a later mount covers leads to
// the covering file system: freezing that instead would answer success with
// this one still writable. -1 when no mount point reaches it.
int OpenFileSystem(const FileSystem &fs, const char **path) {
  for (const cmdd::MountInfoEntry &mount : fs.mounts) {
    *path = mount.mountPoint.c_str();
    int fd = OpenMountPoint(*path);
    if (fd < 0) {
      CONSOLE_LOG("Failed to open %s\n", *path);
      continue;
    }
    long id = MountIdOf(fd);
    if (id < 0 || IsMountOf(fs, id)) return fd;
    CONSOLE_LOG("Failed to reach file system %s at %s\n", fs.superBlock.c_str(), *path);
    close(fd);
  }
  return -1;
}

void FsThawAll(const MountList &list) {
  for (const FileSystem &fs : list) {
    const char *path = nullptr;
    int fd = OpenFileSystem(fs, &path);
    if (fd < 0) continue;
    int thawed = 0;
    while (thawed < kThawLimit && ioctl(fd, FITHAW, 0) == 0) ++thawed;
    if (thawed > 0) CONSOLE_LOG("Unfreezed filesystem %s\n", path);
    close(fd);
  }
}

// Freezes from the last entry to the first, so a file system mounted on top
// of another is frozen before the one beneath it. False when one could be
// neither frozen nor passed over.
bool FreezeAll(const MountList &list) {
  for (auto fs = list.rbegin(); fs != list.rend(); ++fs) {
    const char *path = nullptr;
    int fd = OpenFileSystem(*fs, &path);
    if (fd < 0) return false;
    int rc = ioctl(fd, FIFREEZE, 0);
    int err = errno;
    close(fd);
    if (rc == 0) {
      CONSOLE_LOG("Freezed filesystem %s\n", path);
    } else if (err != EOPNOTSUPP) {  // a file system that cannot be frozen is passed over
      CONSOLE_LOG("Failed to ioctl FIFREEZE %s, err [%d]\n", path, err);
      return false;
    }
  }
  return true;
}

void CompactFailure(uint8_t *dataOut, int32_t *dataOutLen) {
  memcpy(dataOut, kCompactFailure, sizeof kCompactFailure);
  *dataOutLen = static_cast<int32_t>(sizeof kCompactFailure - 1);
}

void MakeFreezeResponse(int success, int32_t reason, uint8_t *dataOut, int32_t *dataOutLen) {
  if (dataOut == nullptr || dataOutLen == nullptr) {
    CONSOLE_LOG("Bad parameter\n");
    return;
  }
  JsonPtr obj(json_object_new_object());
  if (!obj || json_object_object_add(obj.get(), "success", json_object_new_boolean(success == 1)) ||
      (reason != 0 &&
       json_object_object_add(obj.get(), "freeze_reason", json_object_new_int(reason)))) {
    CONSOLE_LOG("Failed to alloc new json object\n");
    return CompactFailure(dataOut, dataOutLen);
  }
  const char *text = json_object_to_json_string(obj.get());
  if (text == nullptr) {
    CONSOLE_LOG("Failed to convert json object to string\n");
    return CompactFailure(dataOut, dataOutLen);
  }
  if (strlen(text) >= cmdd::kReplyRoom) {
    CONSOLE_LOG("Buffer size not enough\n");
    return CompactFailure(dataOut, dataOutLen);
  }
  cmdd::ReplyText(dataOut, dataOutLen, "%s", text);
}

// Thaws everything listed, and only then lets writers back.
void ThawAndRelease(const MountList &list) {
  FsThawAll(list);
  if (!freeze_hold::ClearHeld()) CONSOLE_LOG("Failed to clear %s [%m]\n", freeze_hold::kMarkPath);
}

// Stops the log service, then freezes every file system; on failure it
// thaws all of them and starts the log service again.
bool FreezeMounted() {
  if (YLIBServicectlJobStop(kLogService) < 0) {
    CONSOLE_LOG("Failed to stop syslog-ng\n");
    CONSOLE_LOG("Failed to stop syslog\n");
    return false;
  }
  MountList list;
  if (GetMountList(&list, BadLines::kFail) < 0) {
    CONSOLE_LOG("Failed to generate mount list\n");
  } else if (!freeze_hold::SetHeld()) {
    CONSOLE_LOG("Failed to mark the freeze in %s [%m]\n", freeze_hold::kMarkPath);
  } else if (FreezeAll(list)) {
    return true;
  } else {
    ThawAndRelease(list);
    CONSOLE_LOG("Failed to freeze file system\n");
  }
  if (YLIBServicectlJobStart(kLogService) < 0) {
    CONSOLE_LOG("Failed to start syslog-ng\n");
    CONSOLE_LOG("Failed to revert syslog back\n");
  }
  return false;
}

bool ThawMounted() {
  MountList list;
  if (GetMountList(&list, BadLines::kSkip) < 0) {
    CONSOLE_LOG("Failed to generate mount list\n");
    return false;
  }
  ThawAndRelease(list);
  if (YLIBServicectlJobStart(kLogService) < 0) {
    CONSOLE_LOG("Failed to start syslog-ng\n");
    CONSOLE_LOG("Failed to start syslog\n");
  }
  if (SetFreezeReason(0) < 0) CONSOLE_LOG("Failed to clear freeze reason\n");
  return true;
}

// The checks both commands begin with, and the requested reason. The request
// is a text within the data area whatever its stated length.
bool AcceptRequest(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                   uint8_t *dataOut, int32_t *dataOutLen, int32_t *reason) {
  if (!cmdd::AcceptVersion(error, version)) return false;
  if (szDataIn == nullptr || dataInLen == 0 || dataOut == nullptr || dataOutLen == nullptr) {
    *error = VMCOMM_ERR_INVALID_PARAM;
    return false;
  }
  const char *text = reinterpret_cast<const char *>(szDataIn);
  std::string request(text, strnlen(text, cmdd::kReplyRoom));
  if (ParseFreezeReason(request.c_str(), reason) < 0) {
    CONSOLE_LOG("Failed to parse reason from string\n");
    *error = VMCOMM_ERR_FAILED;
    return false;
  }
  return true;
}

int Failed(int32_t *error) {
  *error = VMCOMM_ERR_FAILED;
  return -1;
}

}  // namespace

extern "C" int GuestFsFreeze(int32_t *error, int32_t version, const uint8_t *szDataIn,
                             int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  int32_t reason = 0;
  if (!AcceptRequest(error, version, szDataIn, dataInLen, dataOut, dataOutLen, &reason)) {
    return -1;
  }
  FreezeLock lock;
  if (!lock.Take()) return Failed(error);
  int32_t held = 0;
  if (GetFreezeReason(&held) < 0) {
    CONSOLE_LOG("Failed to get old reason\n");
    return Failed(error);
  }
  // A freeze with reason 0 leaves no reason file, but its file systems are
  // frozen all the same: going on would write the new reason to a frozen
  // "/tmp" and wait there for good, holding the lock.
  if (held != 0 || freeze_hold::Held()) {
    CONSOLE_LOG("fs already frozen by reason [%d]\n", held);
    MakeFreezeResponse(0, held, dataOut, dataOutLen);
    return 0;
  }
  if (SetFreezeReason(reason) < 0) {
    CONSOLE_LOG("Failed to set freeze reason [%d]\n", reason);
    return Failed(error);
  }
  if (!FreezeMounted()) {
    if (SetFreezeReason(held) < 0) CONSOLE_LOG("Failed to revert reason back to [%d]\n", held);
    return Failed(error);
  }
  MakeFreezeResponse(1, 0, dataOut, dataOutLen);
  return 0;
}

extern "C" int GuestFsThaw(int32_t *error, int32_t version, const uint8_t *szDataIn,
                           int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  int32_t reason = 0;
  if (!AcceptRequest(error, version, szDataIn, dataInLen, dataOut, dataOutLen, &reason)) {
    return -1;
  }
  // A thaw goes ahead even without the lock: nothing may keep the guest
  // frozen for good.
  FreezeLock lock;
  lock.TryTake();
  int32_t held = 0;
  if (GetFreezeReason(&held) < 0) {
    // An unreadable reason must not keep the guest frozen for good.
    CONSOLE_LOG("Failed to get lock reason\n");
    held = 0;
  }
  if (held != 0 && held != reason) {
    CONSOLE_LOG("unlock reason [%d] does not match lock reason [%d]\n", reason, held);
    MakeFreezeResponse(0, held, dataOut, dataOutLen);
    return 0;
  }
  if (!ThawMounted()) return Failed(error);
  MakeFreezeResponse(1, 0, dataOut, dataOutLen);
  return 0;
}
