// Reserving a temporary file name in a folder. The file is created at once
// (O_CREAT|O_EXCL through mkstemp), so no other process can take the name
// or plant a link there before the caller opens it; it gets the mode a file
// created the ordinary way would have, since callers rename it over files
// that other processes append to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "file_replace.h"
#include "no_throw.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

int Reserve(const char *folder, char *buf, int size) {
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += "tmp.XXXXXX";
  if (path.size() >= static_cast<size_t>(size)) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return -1;
  }
  bool ok = fchmod(fd, zarncore::DefaultFileMode()) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return -1;
  }
  memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileITmpName(const char *folder, char *buf, int size) {
  if (folder == nullptr || *folder == '\0' || buf == nullptr || size <= 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] { return Reserve(folder, buf, size); });
}
