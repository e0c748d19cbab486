#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite under one preset (dev by default).
set -euo pipefail
preset=${1:-dev}
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
