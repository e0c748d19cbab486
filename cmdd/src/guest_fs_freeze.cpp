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
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "guest_command.h"
#include "handler_version.h"
#include "mount_info.h"
#include "reply_text.h"
#include "ylibc_file.h"
#include "ylibc_list.h"
#include "ylibc_servicectl.h"
#include "zem_log.h"

namespace {

constexpr char kConsole[] = "/dev/console";
constexpr char kReasonPath[] = "/tmp/.orva.freeze.reason";
constexpr char kReasonTemp[] = "/tmp/.orva.freeze.reason.XXXXXX";
// Freeze and thaw commands run one at a time under this lock. It lies beside
// the reason file, and once it exists it is opened read-only: neither that
// nor flock writes, so it can be taken even while its file system is frozen.
constexpr char kLockPath[] = "/tmp/.orva.freeze.lock";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kLogService[] = "syslog-ng";
constexpr char kCompactFailure[] = "{\"success\":false}";
constexpr int kListSize = 512;
constexpr size_t kReasonTextMax = 1023;
// Each FITHAW undoes one freeze; a file system frozen more often than this
// is left as it is rather than kept in a loop.
constexpr int kThawLimit = 64;

#define CONSOLE_LOG(fmt, ...)                                                                \
  ConsoleLog("%.*s:%d " fmt, zem_log::ModuleLength(__FILE_NAME__), __FILE_NAME__, __LINE__ \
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

// A string list that is freed with its owner; Address() is what the list
// functions that may grow it take.
class List {
 public:
  explicit List(int size) : list_(YLIBCSzListAlloc(size)) {}
  ~List() { YLIBCSzListFree(list_); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  YLIBSZLIST *Get() const { return list_; }
  YLIBSZLIST **Address() { return &list_; }

 private:
  YLIBSZLIST *list_;
};

// Held for the whole command; released when the descriptor closes.
class FreezeLock {
 public:
  FreezeLock() = default;
  ~FreezeLock() {
    if (fd_ >= 0) close(fd_);
  }
  FreezeLock(const FreezeLock &) = delete;
  FreezeLock &operator=(const FreezeLock &) = delete;

  bool Take() {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd_ = open(kLockPath, flags);
    if (fd_ < 0 && errno == ENOENT) fd_ = open(kLockPath, flags | O_CREAT, 0600);
    if (fd_ < 0) {
      CONSOLE_LOG("Failed to open %s\n", kLockPath);
      return false;
    }
    int rc;
    while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) CONSOLE_LOG("Failed to lock %s [%m]\n", kLockPath);
    return rc == 0;
  }

 private:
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

int GetFreezeReason(int32_t *reason) {
  if (reason == nullptr) return -1;
  if (!YLIBCFileExist(kReasonPath)) {
    *reason = 0;
    return 0;
  }
  int fd = open(kReasonPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
// fails before anything is frozen.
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
  } else if (rename(temp, kReasonPath) != 0) {
    CONSOLE_LOG("Failed to rename %s to %s [%m]\n", temp, kReasonPath);
    written = false;
  }
  if (!written) unlink(temp);
  return written;
}

int SetFreezeReason(int32_t reason) {
  if (reason == 0) {
    if (unlink(kReasonPath) != 0 && errno != ENOENT) {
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

// A freeze must see every file system, so a line it cannot read fails it;
// a thaw passes over such a line and thaws what it can read.
enum class BadLines { kFail, kSkip };

int AddMountLine(char *line, YLIBSZLIST **seen, YLIBSZLIST **list, BadLines bad) {
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  cmdd::MountInfoEntry entry;
  if (!cmdd::ParseMountInfoLine(std::string_view(line, len), &entry)) {
    CONSOLE_LOG("Failed to scan current line [%s]\n", line);
    return bad == BadLines::kSkip ? 0 : -1;
  }
  // One entry per file system: bind mounts and further mounts of the same
  // super block share its device number, whatever their source text says.
  if (YLIBCSzListFind(*seen, entry.superBlock.c_str()) >= 0) return 0;
  if (YLIBCSzListPush(seen, entry.superBlock.c_str()) < 0) {
    CONSOLE_LOG("Failed to push %s to device list\n", entry.superBlock.c_str());
    return -1;
  }
  if (YLIBCSzListPush(list, entry.mountPoint.c_str()) < 0) {
    CONSOLE_LOG("Failed to push %s to list\n", entry.mountPoint.c_str());
    return -1;
  }
  return 0;
}

int GetMountList(YLIBSZLIST **list, BadLines bad) {
  FILE *fp = fopen(kMountInfo, "re");
  if (fp == nullptr) return -1;
  List seen(kListSize);
  if (seen.Get() == nullptr) {
    CONSOLE_LOG("Failed to alloc device list\n");
    fclose(fp);
    return -1;
  }
  char *line = nullptr;
  size_t room = 0;
  int rc = 0;
  while (rc == 0 && getline(&line, &room, fp) >= 0) {
    rc = AddMountLine(line, seen.Address(), list, bad);
  }
  if (rc == 0 && ferror(fp)) rc = -1;
  free(line);
  fclose(fp);
  return rc;
}

void FsThawAll(YLIBSZLIST *list) {
  for (int i = 0; i < list->nItem; ++i) {
    const char *path = YLIBCSzListGet(list, i);
    int fd = OpenMountPoint(path);
    if (fd < 0) {
      CONSOLE_LOG("Failed to open %s\n", path);
      continue;
    }
    int thawed = 0;
    while (thawed < kThawLimit && ioctl(fd, FITHAW, 0) == 0) ++thawed;
    if (thawed > 0) CONSOLE_LOG("Unfreezed filesystem %s\n", path);
    close(fd);
  }
}

// Freezes from the last entry to the first, so a file system mounted on top
// of another is frozen before the one beneath it. False when one could be
// neither frozen nor passed over.
bool FreezeAll(YLIBSZLIST *list) {
  for (int i = list->nItem - 1; i >= 0; --i) {
    const char *path = YLIBCSzListGet(list, i);
    int fd = OpenMountPoint(path);
    if (fd < 0) {
      CONSOLE_LOG("Failed to open %s\n", path);
      return false;
    }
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

// Stops the log service, then freezes every file system; on failure it
// thaws all of them and starts the log service again.
bool FreezeMounted() {
  List list(kListSize);
  if (list.Get() == nullptr) {
    CONSOLE_LOG("Failed to alloc list\n");
    return false;
  }
  if (YLIBServicectlJobStop(kLogService) < 0) {
    CONSOLE_LOG("Failed to stop syslog-ng\n");
    CONSOLE_LOG("Failed to stop syslog\n");
    return false;
  }
  if (GetMountList(list.Address(), BadLines::kFail) < 0) {
    CONSOLE_LOG("Failed to generate mount list\n");
  } else if (FreezeAll(list.Get())) {
    return true;
  } else {
    FsThawAll(list.Get());
    CONSOLE_LOG("Failed to freeze file system\n");
  }
  if (YLIBServicectlJobStart(kLogService) < 0) {
    CONSOLE_LOG("Failed to start syslog-ng\n");
    CONSOLE_LOG("Failed to revert syslog back\n");
  }
  return false;
}

bool ThawMounted() {
  List list(kListSize);
  if (list.Get() == nullptr) {
    CONSOLE_LOG("Failed to alloc list\n");
    return false;
  }
  if (GetMountList(list.Address(), BadLines::kSkip) < 0) {
    CONSOLE_LOG("Failed to generate mount list\n");
    return false;
  }
  FsThawAll(list.Get());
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
  if (held != 0) {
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
  lock.Take();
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
