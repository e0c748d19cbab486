#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and unpacks the
# guest kernel for the virtual-machine tests. Idempotent: when everything is
# already there it changes nothing and asks no mirror.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjson-c-dev libicu-dev libcurl4-openssl-dev libjsoncpp-dev
  libgtest-dev libgmock-dev googletest
  e2fsprogs util-linux iproute2 procps xz-utils
  qemu-system-x86 busybox-static kmod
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

# The real image package behind the metapackage's candidate, e.g.
# linux-image-6.1.0-57-cloud-amd64.
kernel_package() {
  apt-cache show --no-all-versions linux-image-cloud-amd64 2>/dev/null |
    sed -n 's/^Depends: *\(linux-image-[^ ,]*\).*/\1/p' | head -n 1
}

image=$(kernel_package)
if [ -z "$image" ]; then
  need_root "read the package lists"
  apt_update
  image=$(kernel_package)
fi
[ -n "$image" ] || { echo "setup: cannot resolve linux-image-cloud-amd64" >&2; exit 1; }

if [ ! -e "$kernel_cache/$image/.unpacked" ]; then
  need_root "unpack $image"
  mkdir -p "$kernel_cache"
  # apt fetches as its own user, who must be able to write here.
  chown _apt "$kernel_cache" 2>/dev/null || true
  rm -rf "${kernel_cache:?}/$image" "$kernel_cache/$image"_*.deb
  (cd "$kernel_cache" && apt-get download -q "$image")
  dpkg-deb -x "$kernel_cache/$image"_*.deb "$kernel_cache/$image"
  # The package leaves modules.dep to its install scripts; the guest's init
  # loads modules in the order it gives.
  depmod -b "$kernel_cache/$image" "$(ls "$kernel_cache/$image/lib/modules")"
  touch "$kernel_cache/$image/.unpacked"
  # An older image is of no further use.
  find "$kernel_cache" -mindepth 1 -maxdepth 1 ! -name "$image" ! -name "$image"_'*.deb' \
    ! -name current -exec rm -rf {} +
fi
# The tests boot whatever this link names.
[ "$(readlink "$kernel_cache/current" 2>/dev/null)" = "$image" ] ||
  ln -sfn "$image" "$kernel_cache/current"
