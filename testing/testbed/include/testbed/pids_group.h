// A pids cgroup that limits how many tasks its members may have, for tests
// that need fork to fail. The sandbox's /sys is a fresh sysfs, so the pids
// hierarchy is mounted privately under /tmp; the group is removed again when
// the object goes.
#pragma once

#include <string>

namespace testbed {

class PidsGroup {
 public:
  explicit PidsGroup(int maxTasks);
  ~PidsGroup();
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  bool Ready() const { return !dir_.empty(); }
  // Moves the calling process into the group; call it in a child process.
  bool Join() const;

 private:
  std::string dir_;
};

}  // namespace testbed
