// Reading what the code under test left in a file.
#pragma once

#include <string>

namespace testbed {

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testbed
