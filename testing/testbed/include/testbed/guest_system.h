// Both channel daemons running in the sandbox against the host peer on the
// fake port: the guest as the host sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostpeer/host_peer.h"
#include "testbed/daemon.h"
#include "testbed/fake_port.h"

namespace testbed {

// Starts the command daemon and returns once it is past its start, which
// empties the request queue: a host request sent in that moment would go
// with what waited there. Null when it did not come up. beforeExec as for
// Daemon.
std::unique_ptr<Daemon> StartCommandDaemon(const std::string& binary,
                                           const std::function<void()>& beforeExec = nullptr);

struct GuestSystemOptions {
  std::string morvend;  // paths of the daemon binaries
  std::string tessard;  // empty: the bridge alone
  // "/etc.defaults/VERSION" as the guest has it.
  std::string versionFile =
      "majorversion=\"2\"\nminorversion=\"4\"\nbuildnumber=\"1234\"\nsmallfixnumber=\"0\"\n";
};

class GuestSystem {
 public:
  // Lays the port, starts the command daemon (if any), then the bridge, and
  // waits for the bridge's start announcement. Ready() tells whether it came.
  explicit GuestSystem(const GuestSystemOptions& options);
  ~GuestSystem();

  bool Ready() const { return ready_; }
  hostpeer::HostPeer& Peer() { return *peer_; }
  FakePort& Port() { return *port_; }
  Daemon& Bridge() { return *morvend_; }
  Daemon* Commands() { return tessard_.get(); }

  // Sends one host command and waits for its answer.
  std::optional<VMCommMessage> Ask(const hostpeer::HostCommand& cmd,
                                   hostpeer::Ms timeout = hostpeer::Ms(3000));

 private:
  std::unique_ptr<FakePort> port_;
  std::unique_ptr<hostpeer::HostPeer> peer_;
  std::unique_ptr<Daemon> tessard_;
  std::unique_ptr<Daemon> morvend_;
  bool ready_ = false;
};

}  // namespace testbed
