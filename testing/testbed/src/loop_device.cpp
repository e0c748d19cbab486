/*
 * Finds a loop device and hands its node to a caller's attach step. It makes up to 50 tries with a
 * 20 ms sleep after each failure and returns the first node the step accepts, or an empty string.
 * AttachLoop's step runs losetup on the image.
 */
#include "testbed/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testbed/files.h"

namespace testbed {
namespace {

// The node of loop device n, the device added and the node made when
// missing (present already is fine for both).
std::string LoopNode(int control, int n) {
  // Errors from LOOP_CTL_ADD and mknod are ignored, since a device or node that already exists is
  // fine. Only the sysfs dev file decides success.
  ioctl(control, LOOP_CTL_ADD, n);
  unsigned maj = 0, min = 0;
  std::string dev = ReadFile("/sys/class/block/loop" + std::to_string(n) + "/dev");
  // Parses "major:minor" from sysfs; "7:3" gives major 7 and minor 3. An unreadable or missing
  // file yields an empty node.
  if (sscanf(dev.c_str(), "%u:%u", &maj, &min) != 2) return "";
  std::string name = "/dev/loop" + std::to_string(n);
  mknod(name.c_str(), S_IFBLK | 0600, makedev(maj, min));
  return name;
}

}  // namespace

std::string OnAFreeLoop(const std::function<bool(const std::string& node)>& attach) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return "";
  std::string found;
  for (int tries = 0; tries < 50 && found.empty(); ++tries) {
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    // Each try offsets the free index by tries mod 8, so failed attaches move on to nearby
    // devices. Free index 4 on try 9 gives loop5.
    std::string node = LoopNode(control, n + tries % 8);
    if (!node.empty() && attach(node)) {
      found = node;
    } else {
      usleep(20000);
    }
  }
  close(control);
  return found;
}

std::string AttachLoop(const std::string& image) {
  return OnAFreeLoop([&image](const std::string& node) {
    return system(("losetup " + node + " '" + image + "' 2>/dev/null").c_str()) == 0;
  });
}

}  // namespace testbed
