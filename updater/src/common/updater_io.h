// Whole reads and writes of a descriptor, for the copies that must put all
// of a file on the device or know that they did not.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace updater_io {

// Up to count bytes; fewer only at the end of the file. -1 on an error, with
// errno set; errno is 0 after a read that merely ended early.
inline ssize_t ReadFull(int fd, char *buf, size_t count) {
  size_t done = 0;
  errno = 0;
  while (done < count) {
    ssize_t n = read(fd, buf + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// All of count bytes, or false with errno set (EIO when the device took none).
inline bool WriteFull(int fd, const char *buf, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, buf, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    buf += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// The names in the folder open at fd, "." and ".." left out; fd itself is
// left open and its offset may move.
inline bool FolderNames(int fd, std::vector<std::string> *names) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR *d = own >= 0 ? fdopendir(own) : nullptr;
  if (d == nullptr) {
    if (own >= 0) close(own);
    return false;
  }
  rewinddir(d);  // the copy shares its offset with fd, which may have been read
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  closedir(d);
  return true;
}

}  // namespace updater_io
