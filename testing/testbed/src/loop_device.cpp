#include "testbed/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

namespace testbed {
namespace {

// The number of a loop device the kernel has free now (making one if it has
// to), or -1.
int FreeLoopNumber() {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  int n = ioctl(control, LOOP_CTL_GET_FREE);
  close(control);
  return n;
}

}  // namespace

std::string AttachLoop(const std::string& image) {
  for (int tries = 0; tries < 50; ++tries) {
    int n = FreeLoopNumber();
    if (n < 0) break;
    std::string dev = "/dev/loop" + std::to_string(n);
    mknod(dev.c_str(), S_IFBLK | 0660, makedev(7, n));
    if (system(("losetup " + dev + " '" + image + "' 2>/dev/null").c_str()) == 0) return dev;
    usleep(20000);
  }
  return "";
}

}  // namespace testbed
