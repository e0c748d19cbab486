/*
 * Sets up a fake guest for tests. It writes /etc.defaults/VERSION, lays a fake port whose master
 * end feeds a host peer, starts the optional command daemon and then morvend, and waits up to 3 s
 * for the guest-state announcement. Any failed step returns early and leaves ready_ false. Ask
 * sends a host command and waits for the answer that carries the mtype Send returned.
 */
#include "testbed/guest_system.h"

#include <sys/stat.h>

#include "testbed/channel.h"
#include "testbed/files.h"

namespace testbed {

std::unique_ptr<Daemon> StartCommandDaemon(const std::string& binary,
                                           const std::function<void()>& beforeExec) {
  // When LeaveFrame reports true, the start counts only once the daemon's pid is seen taking the
  // host-request queue. A failed wait gives null, just as a failed start does.
  bool left = LeaveFrame(VMCOMM_KEY_HOST_REQUEST);
  auto daemon = std::make_unique<Daemon>(binary, "/var/run/tessard.pid",
                                         std::chrono::milliseconds(5000), beforeExec);
  if (daemon->Pid() <= 0) return nullptr;
  if (left && !WaitQueueTakenBy(VMCOMM_KEY_HOST_REQUEST, daemon->Pid())) return nullptr;
  return daemon;
}

GuestSystem::GuestSystem(const GuestSystemOptions& options) {
  mkdir("/etc.defaults", 0755);
  WriteFile("/etc.defaults/VERSION", options.versionFile);
  port_ = std::make_unique<FakePort>();
  peer_ = std::make_unique<hostpeer::HostPeer>(hostpeer::PortLink(port_->MasterFd()));
  // The command daemon first: each daemon's start empties the queues, and
  // the host speaks only once the bridge has announced the guest's start.
  if (!options.tessard.empty()) {
    tessard_ = StartCommandDaemon(options.tessard);
    if (!tessard_) return;
  }
  morvend_ = std::make_unique<Daemon>(options.morvend, "/var/run/morvend.pid");
  if (morvend_->Pid() <= 0) return;
  ready_ = peer_->WaitAnnouncement(CMD_HOST_GUEST_STATE, hostpeer::Ms(3000)).has_value();
}

// Teardown runs in reverse order of creation: the daemons stop before the peer and the port they
// talk through go away.
GuestSystem::~GuestSystem() {
  morvend_.reset();
  tessard_.reset();
  peer_.reset();
  port_.reset();
}

std::optional<VMCommMessage> GuestSystem::Ask(const hostpeer::HostCommand& cmd,
                                              hostpeer::Ms timeout) {
  int64_t mtype = peer_->Send(cmd);
  return peer_->WaitAnswer(mtype, timeout);
}

}  // namespace testbed
