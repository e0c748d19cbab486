// Testing for and creating plain files.
//
// A missing file is created with O_EXCL and O_NOFOLLOW: an existing file is
// never truncated, and a link planted at the path is never followed to
// create or open its target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_log.h"

namespace {

bool IsRegularNoFollow(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileExist(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" ZARNCORE_API int YLIBCFileTouch(const char *path) {
  if (path == nullptr) {
    YLIBC_LOG(LOG_ERR, "Bad parameters");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (YLIBCFileExist(path) == 1) return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0666);
  // Another process may have created the file in between; that is success.
  if (fd < 0 && errno == EEXIST && IsRegularNoFollow(path)) return 0;
  if (fd < 0 || close(fd) != 0) {
    YLIBC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}
