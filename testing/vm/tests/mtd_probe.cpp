// Runs in the guest: calls one of the updater's flash operations and prints
// its result as a line beginning with "probe: ", for the host test to read
// off the console. Static, as the updater is.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater_mtd.h"

namespace {

// Formats "/dev/mtd0" into the eight sizes (erase blocks) given.
int Format(int argc, char **argv) {
  int32_t sizes[8] = {};
  for (int i = 0; i < argc && i < 8; ++i) sizes[i] = static_cast<int32_t>(atoi(argv[i]));
  int r = UPDTMSysFormat(sizes, argc);
  printf("probe: format %d\n", r);
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "format") == 0) return Format(argc - 2, argv + 2);
  fprintf(stderr, "usage: mtd-probe format SIZE...\n");
  return 2;
}
