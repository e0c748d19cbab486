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
#include <string>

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

// One word as a shell reads it back: as it is when it holds nothing the
// shell would take apart, else in single quotes.
std::string ShellWord(const char* word) {
  if (*word != '\0' && strspn(word, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789_./=:,+@%-") == strlen(word)) {
    return word;
  }
  std::string quoted = "'";
  for (const char* c = word; *c != '\0'; ++c) {
    if (*c == '\'') {
      quoted += "'\\''";  // close, an escaped quote, open again
    } else {
      quoted += *c;
    }
  }
  return quoted + "'";
}

// The runtime hands constructors the program's arguments as it hands them to
// main, so the refusal shows the command that was given, ready to paste.
__attribute__((constructor(101))) void RefuseOutsideTheSandbox(int argc, char** argv) {
  if (InsideSandbox()) return;
  std::string command = ShellWord(SANDBOX_PATH) + " --";
  for (int i = 0; i < argc; ++i) command += " " + ShellWord(argv[i]);
  fprintf(stderr, "%s: runs only inside the sandbox, never on the machine itself: %s\n",
          program_invocation_short_name, command.c_str());
  _exit(kRefused);
}

}  // namespace
