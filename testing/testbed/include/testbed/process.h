// Running a piece of a test in a child process.
#pragma once

#include <functional>

namespace testbed {

// Forks; the child runs body and exits with its result (a step number, 0 for
// success). Returns that exit code, or 128 + signal.
int RunInChild(const std::function<int()>& body);

}  // namespace testbed
