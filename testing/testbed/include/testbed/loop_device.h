// Loop devices for tests that need a real block device under an image.
#pragma once

#include <string>

namespace testbed {

// Attaches image to a free loop device and returns its node ("/dev/loopN"),
// or "" when none could be had. Tests running side by side race for the same
// free device, and the sandbox's /dev holds only the nodes the machine had
// when it started, so the node is made here and a lost race is tried again.
std::string AttachLoop(const std::string& image);

}  // namespace testbed
