// The progress record, the message file and the update log.
//
// The caller polls the status files while the updater runs, so each record
// is written in place under an exclusive flock and the updater never waits
// long for it: a caller that holds the lock makes this record be dropped,
// never the update stall. The run's first record and its last are the ones
// the caller acts on: they are never dropped (UPDTSetProgressSure).

#include "updater_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "updater_err_log.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

const char kProgressFile[] = "/tmp/update.progress";
const char kMessageFile[] = "/tmp/update.message";
const char kUpdateLog[] = "/var/log/zarnupdate.log";

constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// The status files live in "/tmp", where anyone may put a file, a link or a
// folder at their names: only root's own regular file is written in place;
// anything else is removed and the file made afresh, root's own (0644: the
// caller reads it). The record is not truncated; a shorter one leaves the
// old tail.
int OpenOwn(const char *path) {
  int fd = YLIBCOwnFileOpen(path, O_RDWR);
  if (fd < 0 && (errno == ENOENT || errno == EPERM)) fd = YLIBCOwnFileCreate(path, O_RDWR, 0644);
  return fd;
}

FILE *OpenInPlace(const char *path) {
  int fd = OpenOwn(path);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "r+");
  if (fp == nullptr) close(fd);
  return fp;
}

// A new file with just the record, renamed over the old one. Anyone who can
// read the old file can hold its lock; the record then reaches the caller
// all the same, and the holder keeps a lock on a file nobody reads any more.
bool ReplaceWith(const char *path, const char *text) {
  char temp[64];
  if (snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) return false;
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return false;
  size_t cb = strlen(text);
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text, cb) == static_cast<ssize_t>(cb);
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp, path) == 0) return true;
  unlink(temp);
  return false;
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

namespace {

void FormatRecord(char (&record)[24], char stage, int value) {
  snprintf(record, sizeof(record), "%c:%d:      ", stage, value > 100 ? 100 : value);
}

}  // namespace

extern "C" int UPDTSetProgress(char stage, int value) {
  char record[24];
  FormatRecord(record, stage, value);
  return UPDTWriteStatusFile(kProgressFile, record, 1);
}

extern "C" int UPDTSetProgressSure(char stage, int value) {
  int result = UPDTSetProgress(stage, value);
  if (result == 0) return 0;
  char record[24];
  FormatRecord(record, stage, value);
  if (ReplaceWith(kProgressFile, record)) return 0;
  // No record at all rather than one of another run: a success left
  // standing would be read as this run's.
  unlink(kProgressFile);
  return result;
}

extern "C" int UPDTSetMessage(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) return -1;
  char line[1024];
  snprintf(line, sizeof(line), "%s=\"%s\"", key, value);  // a longer line is cut
  return UPDTWriteStatusFile(kMessageFile, line, 1);
}

extern "C" int UPDTSetExtraMessage(const char *text) {
  // The key writer keeps the owner of the file it rewrites: the file must be
  // root's own before it is written.
  int fd = OpenOwn(kMessageFile);
  if (fd >= 0) close(fd);
  if (fd < 0) YLIBC_ERR_SET(YLIBC_ERR_OPEN);
  int result = fd < 0 ? -1 : YLIBCFileSetKeyValue(kMessageFile, "extramsg", text, "%s=\"%s\"\n");
  if (result < 0) {
    UPDT_LOG_WITH_ERROR("Failed to YLIBCFileSetKeyValue");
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
