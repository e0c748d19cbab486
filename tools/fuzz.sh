#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a fixed time inside the
# sandbox, starting from its seeds in fuzz/corpus/<target>.
#
# usage: tools/fuzz.sh [seconds per target, default 60] [target...]
#
# What a run finds stays in build/fuzz/run/<target>/: the inputs it added
# (corpus/) and, on a failure, the input that caused it (crash-*, leak-*,
# timeout-*). A failing target makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(tessard_dispatch_fuzz port_frames_fuzz key_value_fuzz expired_registry_fuzz
           host_reply_fuzz metadata_fuzz checksum_line_fuzz)
fi

# FUZZ_BUILT=1: the build is done (several runs of this script at once).
if [ "${FUZZ_BUILT:-0}" != 1 ]; then
  bash tools/setup.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

build=$PWD/build/fuzz
failed=()
for t in "${targets[@]}"; do
  out=$build/run/$t
  mkdir -p "$out/corpus"
  echo "fuzz: $t for ${seconds} s"
  if ! SANDBOX_KEEP=$out SANDBOX_QUIET_LOG=1 "$build/testing/sandbox" -- \
      "$build/fuzz/$t" -max_total_time="$seconds" -max_len=16384 -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" \
      "$out/corpus" "$PWD/fuzz/corpus/$t" >"$out/log" 2>&1; then
    tail -n 60 "$out/log"
    failed+=("$t")
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$out/log" | sed "s/^/fuzz: $t /" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each, no failure"
