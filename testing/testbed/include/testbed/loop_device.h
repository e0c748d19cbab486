// Loop devices for tests that need a real block device under an image.
#pragma once

#include <functional>
#include <string>

namespace testbed {

// Calls attach with the node of a free loop device ("/dev/loopN") until it
// succeeds, and returns that node, or "" when none could be had. Tests
// running side by side race for the same free device, and one may still be
// on its way out: then the next numbers are tried. The sandbox's /dev holds
// only the nodes the machine had when it started, so a missing node (and
// device) is made here.
std::string OnAFreeLoop(const std::function<bool(const std::string& node)>& attach);

// Attaches image to a free loop device; its node, or "".
std::string AttachLoop(const std::string& image);

}  // namespace testbed
