#!/usr/bin/env bash
# Sets up, builds the release preset and runs the image copy benchmark inside
# the sandbox: every cell nine times, the sides taking turns at going first.
# The ext4 image lies on this machine's disk, in a folder of the build tree
# bound into the sandbox, so that the fsync and the read-back reach a real
# disk (options pass through, as in "tools/copy_bench.sh --size 64 --repeat 5"
# for a quicker look). The exit status is 3 when the goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target sandbox copy_bench
disk="$PWD/build/release/copy-bench"
mkdir -p "$disk"
SANDBOX_KEEP="$disk" exec build/release/testing/sandbox -- build/release/bench/copy_bench --dir "$disk" "$@"
