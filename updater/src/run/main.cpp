// The updater program. Copied over "/sbin/reboot" it stands in for the
// reboot command, so the name it was started under decides what it does.

#include "updater_cmdline.h"
#include "updater_reboot.h"

int main(int argc, char **argv) {
  int r = UPDTRebootMain(argc > 0 ? argv[0] : nullptr);
  if (r != 1) return r;
  return UPDTMain(argc, argv);
}
