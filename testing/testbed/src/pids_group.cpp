/*
 * Makes a pids cgroup limited to maxTasks under /tmp/pids-cgroup. It mounts the v1 pids
 * controller, or cgroup2 as a fallback, unless cgroup.procs is already there. dir_ stays empty on
 * any failure; Join checks Ready first, then writes the caller's pid into cgroup.procs. The
 * destructor removes the group directory.
 */
#include "testbed/pids_group.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace testbed {
namespace {

constexpr const char* kMount = "/tmp/pids-cgroup";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  // The stream state is read after the flush, so a value the kernel rejects at write time shows up
  // as false.
  return static_cast<bool>(out);
}

bool MountHierarchy() {
  struct stat st;
  if (stat((std::string(kMount) + "/cgroup.procs").c_str(), &st) == 0) return true;
  mkdir(kMount, 0755);
  return mount("cgroup", kMount, "cgroup", 0, "pids") == 0 ||
         mount("cgroup2", kMount, "cgroup2", 0, nullptr) == 0;
}

}  // namespace

PidsGroup::PidsGroup(int maxTasks) {
  if (!MountHierarchy()) return;
  // The hierarchy is the machine's own: a random name keeps parallel tests apart.
  std::random_device rd;
  std::string dir = std::string(kMount) + "/zem-test-" + std::to_string(rd());
  if (mkdir(dir.c_str(), 0755) != 0) return;
  // maxTasks 5 writes "5". If the limit cannot be set, the directory is removed again so that no
  // unlimited group is left behind.
  if (!WriteText(dir + "/pids.max", std::to_string(maxTasks))) {
    rmdir(dir.c_str());
    return;
  }
  dir_ = dir;
}

PidsGroup::~PidsGroup() {
  if (!dir_.empty()) rmdir(dir_.c_str());
}

bool PidsGroup::Join() const {
  return Ready() && WriteText(dir_ + "/cgroup.procs", std::to_string(getpid()));
}

}  // namespace testbed
