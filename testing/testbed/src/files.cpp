#include "testbed/files.h"

#include <fstream>
#include <sstream>

namespace testbed {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testbed
