// netpreinit run as the boot sequence runs it, with the host peer in the
// bridge's place on the channel's queues.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include "guestinfo_testkit.h"

class NetpreinitTest : public guestinfo_testkit::HostTest {
 protected:
  // Its exit status, or -1 when it did not exit.
  static int RunNetpreinit() {
    pid_t pid = fork();
    if (pid == 0) {
      execl(NETPREINIT_PATH, NETPREINIT_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};
