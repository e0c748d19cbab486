/*
 * Reads per-process figures from procfs: one named field of the status file in KiB, and the first
 * number of schedstat as CPU nanoseconds. StatusKb gives -1 when no line starts with the field
 * name and a colon.
 */
#include <fstream>
#include <sstream>
#include <string>

#include "scenarios.h"

namespace bench {

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // Matching at position 0 takes only a line that starts with the key, so "VmRSS:" never matches
    // text later in a line.
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream value(line.substr(key.size()));
    long kb = -1;
    value >> kb;
    return kb;
  }
  return -1;
}

long long CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

}  // namespace bench
