// The guard every sandboxed test program carries: anywhere but inside the
// sandbox it refuses to start. Run bare, these programs would write over the
// machine's own programs, users and devices, mount over /proc and change
// kernel settings, so the refusal comes before anything else of theirs runs:
// this constructor has the first priority a program may use, so it runs
// before main, before the test files' static objects and before any
// GoogleTest environment they register.
//
// Inside, the process shares the PID namespace whose name the sandbox wrote
// (sandbox_mark.h). Nothing on an ordinary machine matches: a program started
// bare lives in a PID namespace that no sandbox made, whatever variables the
// shell exported.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sandbox_mark.h"

namespace {

constexpr int kRefused = 1;

// Reads at most one short line's worth; false when there is nothing.
bool ReadSmall(int fd, char* buf, size_t size) {
  ssize_t n = read(fd, buf, size - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

bool InsideSandbox() {
  char mine[64];
  if (!sandbox_mark::OwnPidNamespace(mine)) return false;
  int fd = open(sandbox_mark::kFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char marked[64];
  bool read = ReadSmall(fd, marked, sizeof marked);
  close(fd);
  return read && strcmp(mine, marked) == 0;
}

__attribute__((constructor(101))) void RefuseOutsideTheSandbox() {
  if (InsideSandbox()) return;
  fprintf(stderr, "%s: runs only inside the sandbox, never on the machine itself: %s -- %s [args]\n",
          program_invocation_short_name, SANDBOX_PATH, program_invocation_name);
  _exit(kRefused);
}

}  // namespace
