#!/bin/sh
# The guest's first process: the file systems a daemon expects, the port's
# drivers, the test's own script (/etc/guest.sh, sourced, so that the lines
# typed later may call its functions), then a console shell that runs each
# line the host test types until it types "exit".
export PATH=/sbin:/usr/sbin:/bin:/usr/bin

# load_module NAME [PARAM=VALUE...]: a module the image carries for the test.
load_module() {
  local name=$1
  shift
  insmod "$(find /lib/modules -name "$name.ko" | head -n 1)" "$@"
}
mkdir -p /dev /proc /sys
mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console node, so the kernel gave us no descriptors.
exec 0<>/dev/console 1>&0 2>&0
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm /tmp /run /var/run /var/log
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
stty -echo
# As an init would: power off on SIGUSR2 (busybox's poweroff without -f sends
# it) and restart on SIGTERM; with QEMU's -no-reboot both end QEMU.
trap 'poweroff -f' USR2
trap 'reboot -f' TERM
while read -r module; do
  insmod "/lib/modules/$module" || echo "guest: insmod $module failed"
done < /etc/modules.load
# The device announces its ports on its control queue after the driver has
# bound, so the port shows up a little after insmod returns.
for i in $(seq 100); do
  ls /sys/class/virtio-ports/*/name >/dev/null 2>&1 && break
  sleep 0.1
done
ls /sys/class/virtio-ports/*/name >/dev/null 2>&1 && echo "guest: port up" ||
  echo "guest: no virtio port"
# Disks, too, come up a little after their driver is loaded.
disks=$(cat /etc/guest-disks 2>/dev/null || echo 0)
for i in $(seq 100); do
  [ "$(ls -d /dev/vd[a-z] 2>/dev/null | wc -l)" -ge "$disks" ] && break
  sleep 0.1
done
[ -f /etc/guest.sh ] && . /etc/guest.sh
echo "guest: ready"
while read -r line; do
  [ "$line" = exit ] && break
  eval "$line"
done
echo "guest: end"
poweroff -f
