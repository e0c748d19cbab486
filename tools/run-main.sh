#!/usr/bin/env bash
# Sets up, builds and runs the system's main job inside the sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
exec build/dev/testing/sandbox -- build/dev/vmcomm/queue_demo
