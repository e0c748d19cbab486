#include "testbed/fake_port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testbed {
namespace {

constexpr const char* kPortsDir = "/sys/class/virtio-ports/";

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("fake port: " + what + ": " + strerror(errno));
}

// No echo, no line editing, no translation, 8 data bits: frames are binary.
void MakeRaw(int fd) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) Fail("tcgetattr");
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) Fail("tcsetattr");
}

void WriteText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) Fail("create " + path);
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) Fail("write " + path);
}

}  // namespace

FakePort::FakePort(std::string port, std::string name)
    : device_("/dev/" + port), sysDir_(kPortsDir + port) {
  try {
    Lay(name);
  } catch (...) {
    Release();
    throw;
  }
}

FakePort::~FakePort() { Release(); }

void FakePort::Lay(const std::string& name) {
  // Only the sandbox lays a tmpfs there; outside it this would bind over the
  // machine's own /dev.
  struct statfs fs;
  if (statfs(kPortsDir, &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    errno = EPERM;
    Fail(std::string(kPortsDir) + " is not the sandbox's tmpfs");
  }
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  char path[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, path, sizeof path) != 0) {
    Fail("unlock pty");
  }
  slave_ = path;
  slaveKeeper_ = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slaveKeeper_ < 0) Fail("open " + slave_);
  // The settings live with the pair; both ends are set so neither side
  // translates or echoes what the other writes.
  MakeRaw(slaveKeeper_);
  MakeRaw(master_);

  WriteText(device_, "");
  if (mount(slave_.c_str(), device_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Fail("bind " + slave_ + " on " + device_);
  }
  bound_ = true;
  // The name file comes last and whole: a scan that finds it finds a port
  // that is ready, and a script may wait for it.
  if (mkdir(sysDir_.c_str(), 0755) != 0) Fail("mkdir " + sysDir_);
  std::string staging = sysDir_ + "/.name";
  WriteText(staging, name + "\n");  // the kernel ends the name with a newline
  if (rename(staging.c_str(), (sysDir_ + "/name").c_str()) != 0) Fail("rename " + staging);
}

void FakePort::Release() {
  unlink((sysDir_ + "/name").c_str());
  unlink((sysDir_ + "/.name").c_str());
  rmdir(sysDir_.c_str());
  if (bound_) umount2(device_.c_str(), MNT_DETACH);
  unlink(device_.c_str());
  if (slaveKeeper_ >= 0) close(slaveKeeper_);
  if (master_ >= 0) close(master_);
  slaveKeeper_ = master_ = -1;
}

}  // namespace testbed
