// Running a piece of a test in a child process.
#pragma once

#include <functional>

namespace testbed {

// Forks; the child runs body and exits with its result (a step number, 0 for
// success). Returns that exit code, or 128 + signal.
int RunInChild(const std::function<int()>& body);

// The uid and gid of the local user that tests play against root.
constexpr int kNobody = 65534;

// Drops the calling process to another user (uid and gid id, no
// supplementary groups) for good; false when the drop fails.
bool DropTo(int id);

// Drops the calling process to the unprivileged local user (kNobody) for
// good; false when the drop fails.
bool DropToNobody();

// As RunInChild, with the child dropped to user id (uid and gid, no
// supplementary groups) before body runs; 127 when the drop fails.
int RunAs(int id, const std::function<int()>& body);

// RunAs for the unprivileged local user (uid and gid 65534).
int RunAsNobody(const std::function<int()>& body);

// A child that runs as the local user, takes something with take (a lock,
// an object) and holds it until the hold ends. The constructor returns once
// take has run; Taken tells whether it succeeded.
class NobodyHold {
 public:
  explicit NobodyHold(const std::function<bool()>& take);
  ~NobodyHold();
  NobodyHold(const NobodyHold&) = delete;
  NobodyHold& operator=(const NobodyHold&) = delete;
  bool Taken() const { return taken_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool taken_ = false;
};

}  // namespace testbed
