#!/usr/bin/env bash
# Sets up, builds and runs the system's main job inside the sandbox: both
# daemons serving a simulated host (tools/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
exec build/dev/testing/sandbox -- tools/demo.sh build/dev
