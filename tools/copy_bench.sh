#!/usr/bin/env bash
# Sets up, builds the release preset and runs the image copy benchmark inside
# the sandbox, one run. The ext4 image lies on this machine's disk, in a
# folder of the build tree bound into the sandbox, so that the fsync and the
# read-back reach a real disk (options pass through, as in
# "tools/copy_bench.sh --size 64" for a quick look).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target sandbox copy_bench
disk="$PWD/build/release/copy-bench"
mkdir -p "$disk"
SANDBOX_KEEP="$disk" exec build/release/testing/sandbox -- build/release/bench/copy_bench --dir "$disk" "$@"
