#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and unpacks the
# guest kernels for the virtual-machine tests. Idempotent: when everything is
# already there it changes nothing and asks no mirror.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjson-c-dev libicu-dev libcurl4-openssl-dev libjsoncpp-dev
  libgtest-dev libgmock-dev googletest
  e2fsprogs util-linux iproute2 procps xz-utils dmsetup
  qemu-system-x86 busybox-static kmod
  libfuse3-dev dosfstools mtools mtd-utils
  clang libclang-rt-14-dev
)

# The guest kernel is unpacked here, never installed: the machine keeps its own.
kernel_cache=/var/cache/zem-vm-kernel

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to $1" >&2
    exit 1
  fi
}

updated=0
apt_update() {
  [ $updated -eq 1 ] && return
  apt-get update -q
  updated=1
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  need_root "install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The real image package behind a metapackage's candidate, e.g.
# linux-image-6.1.0-57-cloud-amd64 for linux-image-cloud-amd64.
kernel_package() {
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    sed -n 's/^Depends: *\(linux-image-[^ ,]*\).*/\1/p' | head -n 1
}

# The uncompressed kernel inside a bzImage: QEMU boots it by its PVH entry,
# which skips the slow decompression under emulation.
extract_vmlinux() {
  local offset
  # The xz magic, as bytes (a UTF-8 locale would not match them).
  offset=$(LC_ALL=C grep -abo -m 1 $'\xfd7zXZ' "$1" | head -n 1 | cut -d: -f1 || true)
  [ -n "$offset" ] || return 0
  # xz complains about the bytes after its stream; the ELF check decides.
  tail -c +"$((offset + 1))" "$1" | xz -dc > "$2.tmp" 2>/dev/null || true
  if [ "$(head -c 4 "$2.tmp" | od -An -c | tr -d ' ')" = "177ELF" ]; then
    mv "$2.tmp" "$2"
  else
    rm -f "$2.tmp"
  fi
}

# unpack_kernel METAPACKAGE LINK [vmlinux]: unpacks the image the metapackage
# names into the cache once (with its uncompressed kernel when asked) and
# points LINK at it; prints the image's name.
unpack_kernel() {
  local image
  image=$(kernel_package "$1")
  if [ -z "$image" ]; then
    need_root "read the package lists"
    apt_update >&2
    image=$(kernel_package "$1")
  fi
  [ -n "$image" ] || { echo "setup: cannot resolve $1" >&2; exit 1; }
  if [ ! -e "$kernel_cache/$image/.unpacked" ]; then
    need_root "unpack $image"
    mkdir -p "$kernel_cache"
    # apt fetches as its own user, who must be able to write here.
    chown _apt "$kernel_cache" 2>/dev/null || true
    rm -rf "${kernel_cache:?}/$image" "$kernel_cache/$image"_*.deb
    (cd "$kernel_cache" && apt-get download -q "$image" >&2)
    dpkg-deb -x "$kernel_cache/$image"_*.deb "$kernel_cache/$image"
    # The package leaves modules.dep to its install scripts; the guest's init
    # loads modules in the order it gives.
    depmod -b "$kernel_cache/$image" "$(ls "$kernel_cache/$image/lib/modules")"
    if [ "${3:-}" = vmlinux ]; then
      for z in "$kernel_cache/$image"/boot/vmlinuz-*; do
        extract_vmlinux "$z" "$kernel_cache/$image/boot/vmlinux-${z##*/vmlinuz-}"
      done
    fi
    touch "$kernel_cache/$image/.unpacked"
  fi
  # The tests boot whatever the link names.
  [ "$(readlink "$kernel_cache/$2" 2>/dev/null)" = "$image" ] || {
    need_root "link $2"
    ln -sfn "$image" "$kernel_cache/$2"
  }
  echo "$image"
}

# The cloud kernel boots the main VM suite; the generic one has the drivers of
# the hardware paths (MTD, vfat, CUSE, a second serial port).
cloud=$(unpack_kernel linux-image-cloud-amd64 current)
generic=$(unpack_kernel linux-image-amd64 generic vmlinux)

# Older images are of no further use.
stale=$(find "$kernel_cache" -mindepth 1 -maxdepth 1 ! -name "$cloud" ! -name "$cloud"_'*.deb' \
  ! -name "$generic" ! -name "$generic"_'*.deb' ! -name current ! -name generic)
if [ -n "$stale" ]; then
  need_root "remove older kernels"
  echo "$stale" | while read -r old; do rm -rf "$old"; done
fi
