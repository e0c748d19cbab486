// A disk image of a known size on a loop device, reachable under a fixed
// device name, for tests of the updater's mounts and space checks.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/loop_device.h"

namespace updater_test {

class LoopDisk {
 public:
  // An image of sizeKiB; formatted as ext4 unless blank; linked at devName.
  LoopDisk(const std::string &image, long sizeKiB, const std::string &devName, bool blank = false)
      : image_(image), devName_(devName) {
    std::string make = "truncate -s 0 " + image + " && truncate -s " + std::to_string(sizeKiB) +
                       "K " + image;
    if (!blank) make += " && mkfs.ext4 -q -F " + image;
    if (system(make.c_str()) != 0) return;
    loop_ = testbed::AttachLoop(image);
    unlink(devName.c_str());
    if (!loop_.empty() && symlink(loop_.c_str(), devName.c_str()) != 0) loop_.clear();
  }
  ~LoopDisk() {
    umount2("/tmpRoot", MNT_DETACH);
    unlink(devName_.c_str());
    if (!loop_.empty()) system(("losetup -d " + loop_).c_str());
    unlink(image_.c_str());
  }
  bool Ready() const { return !loop_.empty(); }
  const std::string &Loop() const { return loop_; }
  // Mounts the file system at dir, writes one file below it, unmounts.
  bool Put(const std::string &relPath, const std::string &content) const {
    const char *dir = "/run/loopdisk";
    std::string cmd = std::string("mkdir -p ") + dir + " && mount " + loop_ + " " + dir +
                      " && mkdir -p \"$(dirname " + dir + "/" + relPath + ")\"";
    if (system(cmd.c_str()) != 0) return false;
    testbed::WriteFile(std::string(dir) + "/" + relPath, content);
    return umount(dir) == 0;
  }

 private:
  std::string image_, devName_, loop_;
};

}  // namespace updater_test
