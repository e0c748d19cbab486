// Running a piece of a test in a child process.
#pragma once

#include <functional>

namespace testbed {

// Forks; the child runs body and exits with its result (a step number, 0 for
// success). Returns that exit code, or 128 + signal.
int RunInChild(const std::function<int()>& body);

// The uid and gid of the local user that tests play against root.
constexpr int kNobody = 65534;

// As RunInChild, with the child dropped to the unprivileged local user
// (uid and gid 65534, no supplementary groups) before body runs; 127 when
// the drop fails.
int RunAsNobody(const std::function<int()>& body);

}  // namespace testbed
