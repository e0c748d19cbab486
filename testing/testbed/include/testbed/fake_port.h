// A raw pseudo-terminal standing in for the virtio-serial port, inside the
// sandbox: "/sys/class/virtio-ports/<port>/name" holds the port's name and
// "/dev/<port>" is the pty slave (bound over a plain file, as a device node
// would be). The test keeps the master, the hypervisor's end.
#pragma once

#include <string>

namespace testbed {

class FakePort {
 public:
  // Lays one port. A second FakePort with another port name lays a second
  // port (the daemon takes the first match in sorted order).
  explicit FakePort(std::string port = "vport0p1", std::string name = "vchannel");
  ~FakePort();
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  int MasterFd() const { return master_; }
  const std::string& DevicePath() const { return device_; }  // "/dev/<port>"
  const std::string& SlavePath() const { return slave_; }    // "/dev/pts/<n>"

 private:
  void Lay(const std::string& name);
  void Release();

  int master_ = -1;
  // Held open so the pty never hangs up: with no slave open, reads on the
  // master fail with EIO, which a daemon restart would otherwise cause.
  int slaveKeeper_ = -1;
  std::string slave_;
  std::string device_;
  std::string sysDir_;
  bool bound_ = false;
};

}  // namespace testbed
