#!/usr/bin/env bash
# make-initramfs.sh KERNEL_DIR STAGE OUT MODULE...
# Turns STAGE (the test's files at their guest paths) into a bootable
# initramfs OUT: adds the shared libraries and the loader that ldd names for
# every program in it, busybox for the userland, the guest's init, and the
# named kernel modules of KERNEL_DIR with everything they depend on, listed
# for init in load order. A module named carry:NAME comes with its
# dependencies listed but is itself left for the test to load, with its
# parameters.
set -euo pipefail
kernel=$1 stage=$(realpath "$2") out=$(realpath -m "$3")
shift 3
here=$(cd "$(dirname "$0")" && pwd)
modules=$(echo "$kernel"/lib/modules/*)
dep=$modules/modules.dep

# Copies a host file to the same path in the image.
carry() {
  [ -e "$stage$1" ] && return
  mkdir -p "$stage$(dirname "$1")"
  cp -L "$1" "$stage$1"
}

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = "177ELF" ]; }

# ldd prints "name => /path (addr)" for libraries and "/path (addr)" for the loader.
libraries_of() {
  ldd "$1" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'
}

# The project's own libraries go to /usr/lib, on the loader's default path:
# the build tree may lie under /tmp, which the guest covers with a tmpfs.
carry_library() {
  case $1 in
    /lib/* | /lib64/* | /usr/*) carry "$1" ;;
    *)
      [ -e "$stage/usr/lib/$(basename "$1")" ] && return
      mkdir -p "$stage/usr/lib"
      cp -L "$1" "$stage/usr/lib/$(basename "$1")"
      ;;
  esac
}

# The device mapper's modules come with its control tool.
for m in "$@"; do
  case ${m#carry:} in dm-mod | dm-log-writes) carry "$(command -v dmsetup)" ;; esac
done

# The system's umount takes -R, which busybox's does not: without it the
# updater could not unmount what it mounted.
mkdir -p "$stage/bin"
[ -e "$stage/bin/umount" ] || cp -L /bin/umount "$stage/bin/umount"

while read -r file; do
  if is_elf "$file"; then
    for lib in $(libraries_of "$file"); do carry_library "$lib"; done
  fi
done < <(find "$stage" -type f -perm -u+x)

mkdir -p "$stage/bin"
cp /bin/busybox "$stage/bin/busybox"
# Applet links; a stand-in the test placed at an applet's path stays.
for applet in $(/bin/busybox --list-full); do
  [ -e "$stage/$applet" ] && continue
  mkdir -p "$stage/$(dirname "$applet")"
  ln -s /bin/busybox "$stage/$applet"
done
install -m 0755 "$here/guest-init.sh" "$stage/init"

# modules.dep lists each module's whole closure, the ones it needs directly
# last; loading that list backwards puts every module after its dependencies.
loaded=" "
load() {
  local line path
  line=$(grep -E "(^|/)$1\.ko:" "$dep") || { echo "no module $1 in $dep" >&2; exit 1; }
  path=${line%%:*}
  case $loaded in *" $path "*) return ;; esac
  for d in $(echo "${line#*:}" | tr ' ' '\n' | tac); do load "$(basename "$d" .ko)" list; done
  mkdir -p "$stage/lib/modules/$(dirname "$path")"
  cp "$modules/$path" "$stage/lib/modules/$path"
  [ "$2" = list ] && echo "$path" >> "$stage/etc/modules.load"
  loaded="$loaded$path "
}
mkdir -p "$stage/etc"
: > "$stage/etc/modules.load"
for m in "$@"; do
  case $m in
    carry:*) load "${m#carry:}" carry ;;
    *) load "$m" list ;;
  esac
done

(cd "$stage" && find . -mindepth 1 | /bin/busybox cpio -o -H newc -R 0:0 > "$out" 2>/dev/null)
