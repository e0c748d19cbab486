// The maker's tool of the program's tests: records the name it was started
// by, its arguments and what the progress record said by then, and fails as
// a tool that could not read that record would.
#include <fstream>

int main(int argc, char **argv) {
  std::ofstream("/tmp/manutil.name") << argv[0] << "\n";
  std::ofstream calls("/tmp/manutil.calls");
  for (int i = 1; i < argc; ++i) calls << (i > 1 ? " " : "") << argv[i];
  calls << "\n";
  std::ifstream progress("/tmp/update.progress");
  std::ofstream seen("/tmp/progress.seen");
  if (!progress) return 1;
  seen << progress.rdbuf();
  return 0;
}
