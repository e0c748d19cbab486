// Calls that are tried again when a signal interrupts them.
#pragma once

#include <cerrno>

// Up to three attempts, another only while the last one failed with EINTR.
// The caller's errno is put back afterwards, on failure too: these calls
// report through their result alone.
template <typename Attempt, typename Failed>
auto ProcRetryInterrupted(Attempt attempt, Failed failed) {
  int callerErrno = errno;
  decltype(attempt()) result{};
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    result = attempt();
    if (!failed(result) || errno != EINTR) break;
  }
  errno = callerErrno;
  return result;
}
