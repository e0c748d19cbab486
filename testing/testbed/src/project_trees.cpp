// The trees come from the sandbox, which names them in SANDBOX_TREES
// (colon-separated). Each one under the folder is parked by a bind mount in
// a folder of the root beside it while cover runs, and brought back from
// there: once the folder's mount is gone, its sub-mounts can no longer be
// bound from.
#include "testbed/project_trees.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testbed {
namespace {

bool Inside(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// The trees strictly below folder; one inside another comes along with it.
std::vector<std::string> TreesUnder(const std::string& folder) {
  std::vector<std::string> all, out;
  const char* env = getenv("SANDBOX_TREES");
  std::string list = env != nullptr ? env : "";
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string tree = list.substr(start, end - start);
    if (tree != folder && Inside(tree, folder)) all.push_back(tree);
    start = end + 1;
  }
  for (const std::string& tree : all) {
    bool enclosed = false;
    for (const std::string& other : all) enclosed = enclosed || (other != tree && Inside(tree, other));
    if (!enclosed) out.push_back(tree);
  }
  return out;
}

void Bind(const std::string& from, const std::string& to) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    throw std::runtime_error("cannot bind " + from + " on " + to + ": " + strerror(errno));
  }
}

std::string WorkingFolder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

}  // namespace

void CoverKeepingProjectTrees(const std::string& folder, const std::function<void()>& cover) {
  std::vector<std::string> trees = TreesUnder(folder);
  std::string cwd = WorkingFolder();
  bool reenter = !cwd.empty() && Inside(cwd, folder);
  if (trees.empty() && !reenter) return cover();

  char stage[] = "/.testbed-trees-XXXXXX";
  if (!trees.empty() && mkdtemp(stage) == nullptr) throw std::runtime_error("cannot make a stage");
  std::vector<std::string> parks;
  for (size_t i = 0; i < trees.size(); ++i) {
    parks.push_back(std::string(stage) + "/" + std::to_string(i));
    std::filesystem::create_directory(parks.back());
    Bind(trees[i], parks.back());
  }
  if (reenter && chdir("/") != 0) throw std::runtime_error("cannot leave " + cwd);
  cover();
  for (size_t i = 0; i < trees.size(); ++i) {
    std::filesystem::create_directories(trees[i]);
    Bind(parks[i], trees[i]);
    umount2(parks[i].c_str(), MNT_DETACH);
    rmdir(parks[i].c_str());
  }
  if (!trees.empty()) rmdir(stage);
  // A working folder that went with the folder's mount leaves us at "/".
  if (reenter && chdir(cwd.c_str()) != 0) return;
}

}  // namespace testbed
