// How a process tells that it runs inside the sandbox: the sandbox writes the
// name of its PID namespace into this file on the tmpfs it mounts over /run,
// which the machine's own /run never holds, and only a process it started
// shares that namespace. tools/demo.sh makes the same comparison in shell.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace sandbox_mark {

constexpr const char *kFile = "/run/testbed/pid_namespace";

// The name of this process's PID namespace ("pid:[<inode>]"); false when it
// cannot be read.
template <size_t N>
bool OwnPidNamespace(char (&out)[N]) {
  ssize_t n = readlink("/proc/self/ns/pid", out, N - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

}  // namespace sandbox_mark
