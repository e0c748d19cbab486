// Pieces of child preparation shared by the fork, exec and popen functions.

#include "proc_child_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "ylibc_error.h"

void ProcNullOnto(bool bStdin, bool bStdout, bool bStderr) {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  const bool wanted[3] = {bStdin, bStdout, bStderr};
  for (int target = 0; target < 3; ++target) {
    // When open landed on a wanted descriptor itself (say 0, with stdin closed), it is already in
    // place and dup2 is skipped.
    if (wanted[target] && fd != target) dup2(fd, target);
  }
  // A descriptor of 0 to 2 is one of the standard ones and stays open.
  if (fd > 2) close(fd);
}

void ProcCloseDescriptorsFrom(int first) {
  long limit = sysconf(_SC_OPEN_MAX);
  // Covers the -1 that sysconf gives for an indeterminate limit, as well as having nothing to
  // close.
  if (limit <= first) return;
  if (close_range(static_cast<unsigned int>(first), static_cast<unsigned int>(limit - 1), 0) == 0) {
    return;
  }
  // When close_range fails, each descriptor is closed in turn; unopened ones just fail.
  for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
}

char **ProcArgvBuild(const char *szPath, va_list args) {
  va_list counting;
  // The count walks a copy, so args still starts at the first string for the fill loop.
  va_copy(counting, args);
  size_t count = 0;
  while (va_arg(counting, const char *) != nullptr) ++count;
  va_end(counting);

  // count + 2 slots hold szPath, the strings and a NULL end left by calloc's zeroing; two strings
  // give four slots, with argv[3] NULL.
  auto **argv = static_cast<char **>(calloc(count + 2, sizeof(char *)));
  if (argv == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  argv[0] = const_cast<char *>(szPath);
  for (size_t i = 1; i <= count; ++i) argv[i] = const_cast<char *>(va_arg(args, const char *));
  return argv;
}
