// Writing an image over an existing target and reading it back: the target
// is opened without creating or truncating it, so a flash partition or a
// pre-sized file keeps whatever lies beyond the image. Both walks count into
// one job, so a verification after its copy carries the same progress figure
// on from where the copy left it.
//
// An image is only good when all of it is on the device: every read and
// write is carried on to its full length, a file of another length than the
// one asked for fails, the copy ends with the target flushed, and the
// verification reads the target back from the device, not from the page
// cache that the copy has just filled.

#define ZEM_LOG_MODULE "updater"

#include "updater_copy.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "updater_io.h"
#include "updater_status.h"
#include "zem_log.h"

// "module:line(function) message": the form these lines have always had.
#define UPDT_FN_LOG(fn, fmt, ...) \
  ZEM_LOG_AS(LOG_ERR, "%.*s:%d(%s) ", fmt, fn __VA_OPT__(, ) __VA_ARGS__)

extern "C" {
UPDT_COPY_JOB gUpdtCopyJob = {0, 0, 0};
}

namespace {

constexpr int kProgressFrom = 60;
constexpr uint64_t kProgressSpan = 40;

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

struct Buffer {
  char *bytes = nullptr;
  ~Buffer() { free(bytes); }
};

bool Open(const char *fn, const char *path, int flags, File *file) {
  file->fd = open(path, flags | O_CLOEXEC);
  if (file->fd >= 0) return true;
  int err = errno;
  UPDT_FN_LOG(fn, "open [%s] error: (%d) %s.", path, err, strerror(err));
  return false;
}

bool Allocate(const char *fn, size_t size, Buffer *buffer) {
  buffer->bytes = static_cast<char *>(malloc(size));
  if (buffer->bytes != nullptr) return true;
  int err = errno;
  UPDT_FN_LOG(fn, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(size), err, strerror(err));
  return false;
}

void LogReadError(const char *fn, const char *path) {
  int err = errno;
  UPDT_FN_LOG(fn, "read file [%s] error: (%d) %s.", path, err, strerror(err));
}

void LogWriteError(const char *fn, const char *path) {
  int err = errno;
  UPDT_FN_LOG(fn, "write file [%s] error: (%d) %s.", path, err, strerror(err));
}

using updater_io::ReadFull;
using updater_io::WriteFull;

// Puts what was written to fd on its device and drops the file's cached
// pages, so that the next read of it comes from the device. fsync works on a
// descriptor opened read-only, which lets the verification flush a target
// that someone else wrote. A flash partition's character device has no
// cache to flush (its writes reach the chip before they return) and answers
// EINVAL; that is not a failure.
bool FlushToDevice(const char *fn, int fd, const char *path) {
  if (fsync(fd) != 0 && errno != EINVAL) {
    LogWriteError(fn, path);
    return false;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return true;
}

// The figure moves in whole steps; rewriting the same one after every small
// block would cost more than the block itself. Without a job total there is
// no figure to compute, so nothing is written.
void Advance(size_t count) {
  gUpdtCopyJob.bytesDone += count;
  if (gUpdtCopyJob.bytesTotal == 0) return;
  uint64_t part = gUpdtCopyJob.bytesDone * kProgressSpan / gUpdtCopyJob.bytesTotal;
  if (part > kProgressSpan) part = kProgressSpan;
  int figure = kProgressFrom + static_cast<int>(part);
  if (figure == gUpdtCopyJob.lastProgress) return;
  gUpdtCopyJob.lastProgress = figure;
  UPDTSetProgress('P', figure);
}

// Reads path block by block to its end and hands each block, with its offset
// in the file, to step, which says whether to go on. A file of another
// length than the expected one is not the image the caller means.
template <typename Step>
int Walk(const char *fn, const File &file, const char *path, int64_t expectedSize,
         size_t blockSize, const Buffer &buffer, Step step) {
  int64_t total = 0;
  for (;;) {
    ssize_t count = ReadFull(file.fd, buffer.bytes, blockSize);
    if (count == 0) break;
    if (count < 0) {
      LogReadError(fn, path);
      return -1;
    }
    if (!step(static_cast<size_t>(count), total)) return -1;
    total += count;
    Advance(static_cast<size_t>(count));
  }
  if (total == expectedSize) return 0;
  int err = errno;
  UPDT_FN_LOG(fn, "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", path,
              static_cast<long>(total), static_cast<long>(expectedSize), err, strerror(err));
  return -1;
}

bool BadArguments(const char *a, const char *b, int64_t expectedSize, size_t blockSize) {
  return a == nullptr || b == nullptr || expectedSize <= 0 || blockSize == 0;
}

}  // namespace

extern "C" int UPDTCopyFile(const char *source, const char *target, int64_t expectedSize,
                            size_t blockSize) {
  static const char kFn[] = "UPDTCopyFile";
  if (BadArguments(source, target, expectedSize, blockSize)) return -1;
  File in, out;
  Buffer buffer;
  if (!Open(kFn, source, O_RDONLY, &in) || !Open(kFn, target, O_WRONLY, &out) ||
      !Allocate(kFn, blockSize, &buffer)) {
    return -1;
  }
  int result = Walk(kFn, in, source, expectedSize, blockSize, buffer, [&](size_t count, int64_t) {
    if (WriteFull(out.fd, buffer.bytes, count)) return true;
    LogWriteError(kFn, target);
    return false;
  });
  if (result != 0 || !FlushToDevice(kFn, out.fd, target)) return -1;
  return 0;
}

extern "C" int UPDTVerifyFile(const char *first, const char *second, int64_t expectedSize,
                              size_t blockSize) {
  static const char kFn[] = "UPDTVerifyFile";
  if (BadArguments(first, second, expectedSize, blockSize)) return -1;
  File a, b;
  Buffer bufferA, bufferB;
  if (!Open(kFn, first, O_RDONLY, &a) || !Open(kFn, second, O_RDONLY, &b) ||
      !Allocate(kFn, blockSize, &bufferA) || !Allocate(kFn, blockSize, &bufferB) ||
      !FlushToDevice(kFn, b.fd, second)) {
    return -1;
  }
  return Walk(kFn, a, first, expectedSize, blockSize, bufferA, [&](size_t count, int64_t offset) {
    if (ReadFull(b.fd, bufferB.bytes, count) != static_cast<ssize_t>(count)) {
      LogReadError(kFn, second);
      return false;
    }
    if (memcmp(bufferA.bytes, bufferB.bytes, count) == 0) return true;
    UPDT_FN_LOG(kFn, "compare file [%s] vs [%s] error at offset 0x%ld", first, second,
                static_cast<long>(offset));
    return false;
  });
}
