/*
 * Fixture helpers: whole-file writes and reads through binary streams, tmpfs mounts and
 * mount-point checks. The writers and MountTmpfs throw runtime_error on failure, ReadFile returns
 * "<missing>" instead, and IsMountPoint reads /proc/self/mountinfo.
 */
#include "testbed/files.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testbed {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The stream is checked after close, so a failure while flushing the buffered content is caught
  // as well.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteScript(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, content);
  // These bits give mode 0755.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file whose content is exactly "<missing>" cannot be told from an unreadable one.
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MountTmpfs(const std::string& folder, size_t size) {
  std::filesystem::create_directories(folder);
  // Size is in bytes, e.g. 1048576 gives "size=1048576".
  std::string options = "size=" + std::to_string(size);
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount tmpfs on " + folder);
  }
}

int CountEntriesWithPrefix(const std::string& folder, const std::string& prefix) {
  int n = 0;
  // directory_iterator throws filesystem_error when folder cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // rfind at position 0 is a starts-with test; an empty prefix counts every entry.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

bool IsMountPoint(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    // The fifth field is the mount point, compared exactly: dir needs the kernel's form, without a
    // trailing slash, and a path the kernel escapes (a space as \040) never matches.
    fields >> id >> parent >> devno >> root >> point;
    if (point == dir) return true;
  }
  return false;
}

}  // namespace testbed
