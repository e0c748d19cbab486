// Appends one line to a log file. A full disk may show only when the stream
// is flushed, synced or closed, so each of those is checked as well as the
// writes: a line that did not reach the file is a failure.

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ylibc_error.h"

namespace {

// Special files (a terminal, /dev/null) cannot be synced; that loses nothing.
bool Synced(FILE *fp) {
  return fsync(fileno(fp)) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCErrorLogSet(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FILE *fp = fopen(path, "a+e");
  if (fp == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return -1;
  }
  bool written = fprintf(fp, "%s", text) >= 0 && fputc('\n', fp) != EOF;
  bool flushed = written && fflush(fp) == 0 && Synced(fp);
  bool closed = fclose(fp) == 0;
  if (!written || !flushed || !closed) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return -1;
  }
  return 0;
}
