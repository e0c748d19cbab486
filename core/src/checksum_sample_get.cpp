// The sample of a listed file: a position and the sum of up to four bytes
// there. Writer and verifier share it, so the offset adjustment below must
// give the same offset again when applied to its own result.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ylibc_checksum.h"
#include "ylibc_error.h"

namespace {

struct Sample {
  int64_t position;
  int64_t sum;
  int64_t size;
};

// Files without readable content get fixed marks.
bool FixedSample(const struct stat &st, Sample *out) {
  if (S_ISBLK(st.st_mode)) {
    *out = {117, 2552, 0};
  } else if (S_ISCHR(st.st_mode)) {
    *out = {130, 1814, 0};
  } else if (S_ISFIFO(st.st_mode)) {
    *out = {51, 1824, 0};
  } else if (st.st_size == 0) {
    *out = {0, 2767, 0};
  } else {
    return false;
  }
  return true;
}

// Moves the offset back so that four bytes (or the whole of a shorter file)
// can be read from it.
int64_t AdjustOffset(int64_t offset, int64_t size) {
  if (offset < size - 3) return offset;
  if (offset > 3) return offset - 4;
  return size < 4 ? 0 : size - 4;
}

int ReadSample(const char *path, int64_t size, Sample *sample) {
  // Never follow a link or wait on a FIFO put there since the lstat.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return YLIBC_ERR_OPEN;
  sample->position = AdjustOffset(sample->position, size);
  if (lseek(fd, sample->position, SEEK_SET) < 0) {
    close(fd);
    return YLIBC_ERR_SEEK;
  }
  unsigned char bytes[4] = {0, 0, 0, 0};
  ssize_t want = size < 4 ? static_cast<ssize_t>(size) : 4;
  ssize_t got = read(fd, bytes, static_cast<size_t>(want));
  close(fd);
  if (got != want) return YLIBC_ERR_READ;
  sample->sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
  return 0;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNChecksumSampleGet(const char *szPath, int64_t *pPosition,
                                                  int64_t *pSum, int64_t *pSize) {
  if (szPath == nullptr || pPosition == nullptr || pSum == nullptr || pSize == nullptr) {
    return YLIBC_ERR_BAD_PARAMETERS;
  }
  struct stat st;
  if (lstat(szPath, &st) != 0) return YLIBC_ERR_STAT;
  Sample sample;
  if (!FixedSample(st, &sample)) {
    int64_t size = st.st_size;
    int64_t offset = *pPosition < 0 ? random() % size : *pPosition - size;
    if (offset < 0) return YLIBC_ERR_OUT_OF_RANGE;
    sample = {offset, offset, size};
    // A link's target is never read: its offset stands for its sum.
    if (!S_ISLNK(st.st_mode)) {
      int rc = ReadSample(szPath, size, &sample);
      if (rc != 0) return rc;
    }
  }
  *pPosition = sample.position;
  *pSum = sample.sum;
  *pSize = sample.size;
  return 0;
}
