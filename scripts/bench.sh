#!/usr/bin/env bash
# Builds and runs every benchmark program of a build folder and prints their results.
#
#   scripts/bench.sh [BUILD_DIR]    (default: build/native)
set -euo pipefail

build=${1:-build/native}
cmake --build "$build" --target benchmarks

shopt -s nullglob
programs=("$build"/bin/*_bench)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs in $build/bin" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  echo "== $(basename "$program")"
  "$program" --benchmark_counters_tabular=true
done
