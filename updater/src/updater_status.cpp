// The progress record, the message file and the update log.
//
// The caller polls the status files while the updater runs, so each record
// is written in place under an exclusive flock and the updater never waits
// long for it: a caller that holds the lock makes this record be dropped,
// never the update stall.

#include "updater_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ylibc_error.h"
#include "ylibc_file.h"
#include "zem_log.h"

namespace {

const char kProgressFile[] = "/tmp/update.progress";
const char kMessageFile[] = "/tmp/update.message";
const char kUpdateLog[] = "/var/log/zarnupdate.log";

constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// The status files live in a world-writable folder: a link planted at the
// path is never followed, and a missing file is created only where nothing
// stands. The record is not truncated; a shorter one leaves the old tail.
FILE *OpenInPlace(const char *path) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const char *mode = "r+";
  if (fd < 0) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    mode = "w";
  }
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) close(fd);
  return fp;
}

bool Lock(int fd, int retry) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (retry == 0) return false;
  for (int i = 0; i < kLockRetries; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    usleep(kLockPauseUs);
  }
  return false;
}

}  // namespace

extern "C" int UPDTWriteStatusFile(const char *path, const char *text, int retry) {
  if (path == nullptr || text == nullptr) return -1;
  FILE *fp = OpenInPlace(path);
  if (fp == nullptr) return -1;
  if (!Lock(fileno(fp), retry)) {
    fclose(fp);
    return -2;
  }
  // Flushed before the unlock: the reader must never see the record half
  // written, and a write that fails only at the flush is still a failure.
  int result = fputs(text, fp) == EOF || fflush(fp) != 0 ? -3 : 0;
  flock(fileno(fp), LOCK_UN);
  fclose(fp);
  return result;
}

extern "C" int UPDTSetProgress(char stage, int value) {
  char record[24];
  snprintf(record, sizeof(record), "%c:%d:      ", stage, value > 100 ? 100 : value);
  return UPDTWriteStatusFile(kProgressFile, record, 1);
}

extern "C" int UPDTSetMessage(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) return -1;
  char line[1024];
  snprintf(line, sizeof(line), "%s=\"%s\"", key, value);  // a longer line is cut
  return UPDTWriteStatusFile(kMessageFile, line, 1);
}

extern "C" int UPDTSetExtraMessage(const char *text) {
  int result = YLIBCFileSetKeyValue(kMessageFile, "extramsg", text, "%s=\"%s\"\n");
  if (result < 0) {
    const char *file = YLIBCErrorGetFile();
    ZEM_LOG(LOG_ERR, "Failed to YLIBCFileSetKeyValue[0x%04X %s:%d]", YLIBCErrGet(),
            file != nullptr ? file : "", YLIBCErrorGetLine());
  }
  return result;
}

extern "C" void UPDTLog(const char *message) {
  if (message == nullptr) return;
  size_t cbLine = strlen(message) + 24;
  char *line = static_cast<char *>(malloc(cbLine));
  if (line == nullptr) return;
  char stamp[64] = {};
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  snprintf(line, cbLine, "%s\t%s", stamp, message);
  YLIBCErrorLogSet(kUpdateLog, line);
  free(line);
}
