// Keeping the project's own trees reachable while a test covers a folder.
#pragma once

#include <functional>
#include <string>

namespace testbed {

// Runs cover, which takes folder's file system off or mounts another over
// it. The project's source and build trees that lie under folder (a
// checkout in "/tmp", say, which the sandbox binds back in) are bound again
// at their own paths on whatever covers folder then, and a working folder
// inside them is entered again: the test's programs, their libraries and
// its working folder stay where they were. Throws when a tree cannot be
// kept.
void CoverKeepingProjectTrees(const std::string& folder, const std::function<void()>& cover);

}  // namespace testbed
