#!/usr/bin/env bash
# Sets up, builds the release preset and runs the channel benchmark inside the
# sandbox: three runs and their median by default (options pass through, as
# in "tools/bench.sh --runs 1 --requests 50" for a quick look).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/testing/sandbox -- build/release/bench/channel_bench "$@"
