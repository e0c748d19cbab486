/*
 * Runs callbacks in forked children, optionally after dropping to one uid and gid, and reports the
 * result shell-style. That is the exit code, or 128 plus the signal (SIGKILL gives 137), or -1
 * when fork or wait fails. NobodyHold keeps a nobody-owned child alive, holding what take
 * acquired, until the destructor closes the release pipe.
 */
#include "testbed/process.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testbed {

int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

bool DropTo(int id) {
  // Groups and gid are dropped before the uid, because after setresuid to a non-root id the
  // process may no longer change them. The && chain stops at the first failure.
  return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

bool DropToNobody() { return DropTo(kNobody); }

int RunAs(int id, const std::function<int()>& body) {
  // A failed drop exits with 127 without running body.
  return RunInChild([id, &body] { return DropTo(id) ? body() : 127; });
}

int RunAsNobody(const std::function<int()>& body) { return RunAs(kNobody, body); }

NobodyHold::NobodyHold(const std::function<bool()>& take) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    // Through RunAsNobody this runs in a further child. Its result is 0 after release, 1 if the
    // ready byte could not be written, 2 on a read error, or 127 if the drop failed.
    _exit(RunAsNobody([&] {
      char byte = take() ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1) return 1;
      // Held until the other end closes.
      return read(release[0], &byte, 1) >= 0 ? 0 : 2;
    }));
  }
  // Closing the parent's copies matters. A child that dies before writing then gives EOF on ready
  // instead of a hang, and closing release_ later is the only write end left, so the child's read
  // ends.
  close(ready[1]);
  close(release[0]);
  pid_ = pid;
  release_ = release[1];
  char byte = 0;
  // taken_ needs a live fork and a ready byte of 1. A byte of 0 or an early EOF leaves it false.
  taken_ = pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
}

// The release end is closed before waitpid, otherwise the child would still be blocked in its read
// and the wait would never return.
NobodyHold::~NobodyHold() {
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

}  // namespace testbed
