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

int RunAsNobody(const std::function<int()>& body) {
  return RunInChild([&body] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 127;
    }
    return body();
  });
}

}  // namespace testbed
