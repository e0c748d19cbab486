// Stands in for the core library's edition probe until that library carries
// it: the cloud edition is the platform file's k9_zem="yes".
#include <fstream>
#include <string>

extern "C" __attribute__((visibility("default"))) int YLIBCIsTESK(void) {
  std::ifstream in("/etc.defaults/zarninfo.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "k9_zem=\"yes\"") return 1;
  }
  return 0;
}
