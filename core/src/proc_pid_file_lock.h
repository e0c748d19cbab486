// The lock that a daemon holds on its own pid file for as long as it runs.
#pragma once

#include <sys/types.h>

namespace zarncore {

// Whether fd's file is write-locked by another process: its pid, else 0.
pid_t PidFileLockHolder(int fd);

// Whether path is the pid file that this process holds locked. The answer
// comes without opening it: closing any descriptor of a file drops the
// process's locks on it.
bool PidFileHeldHere(const char *path);

}  // namespace zarncore
