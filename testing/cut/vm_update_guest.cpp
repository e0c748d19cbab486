#include "vm_update_guest.h"

#include "testbed/files.h"

namespace vmcut {

void AddUpdateTools(vm::Guest &guest) {
  guest.AddFile("/usr/bin/xz", "/usr/bin/xz");
  // The platform's checksum tool, as the sandbox has it: a wrapper over the
  // host's own.
  guest.AddFile("/usr/bin/cksum.debian", "/usr/bin/cksum.debian");
  guest.AddText("/usr/bin/cksum", testbed::ReadFile("/usr/bin/cksum"), 0755);
  for (const char *path : {"/etc.defaults/VERSION", "/etc.defaults/zarninfo.conf"}) {
    guest.AddText(path, testbed::ReadFile(path));
  }
  guest.AddText("/etc/guest.sh",
                "mkdir -p /etc.defaults /initrd /volume1 /var/log\n"
                "mount -t tmpfs tmpfs /proc/sys/kernel && printf 0 > /proc/sys/kernel/zarn_install_flag\n");
}

}  // namespace vmcut
