#!/usr/bin/env bash
# Fuzzes the effect through EffectMain with the fuzz preset (clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer), building it first.
#
#   scripts/fuzz.sh smoke            a short run from the committed corpus (FUZZ_SMOKE_SECONDS,
#                                    default 45), then the committed corpus and every past crash
#                                    replayed once: what `make test` runs
#   scripts/fuzz.sh run [SECONDS]    a long run (default 600 s): `make fuzz`
#   scripts/fuzz.sh replay           the committed corpus and past crashes only
#   scripts/fuzz.sh merge            adds the inputs of build/fuzz/corpus that reach new code to
#                                    the committed corpus (fuzz/corpus), smallest first
#
# New inputs collect in build/fuzz/corpus, never in the committed one. A crash is written to
# build/fuzz/crashes/; copy it into fuzz/regressions/ and commit it with the fix, so that every
# later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
fuzzer=build/fuzz/bin/effect_fuzzer
work=build/fuzz/corpus
crashes=build/fuzz/crashes

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p "$work" "$crashes"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

replay() {
  "$fuzzer" -runs=0 fuzz/corpus fuzz/regressions 2>&1 | tail -n 3
  echo "fuzz: replayed $(ls fuzz/corpus | wc -l) corpus inputs and $(ls fuzz/regressions | wc -l) past crashes"
}

fuzz_for() {
  local seconds=$1 log=build/fuzz/last-run.log status=0
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" fuzz/corpus >"$log" 2>&1 || status=$?
  local runs speed
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fuzz: the fuzzer stopped on a fault (exit $status); the input is in $crashes/ (log: $log)" >&2
    echo "fuzz: copy it into fuzz/regressions/ and commit it with the fix" >&2
    exit 1
  fi
  echo "fuzz: ${runs:-?} executions in $seconds s (${speed:-?} per second), working corpus $(ls "$work" | wc -l) inputs, no fault (log: $log)"
}

case "$mode" in
  smoke)
    fuzz_for "${FUZZ_SMOKE_SECONDS:-45}"
    replay
    ;;
  run)
    fuzz_for "${2:-600}"
    replay
    ;;
  replay)
    replay
    ;;
  merge)
    "$fuzzer" -merge=1 fuzz/corpus "$work" 2>&1 | tail -n 2
    echo "fuzz: committed corpus now $(ls fuzz/corpus | wc -l) inputs"
    ;;
  *)
    echo "usage: scripts/fuzz.sh [smoke | run [SECONDS] | replay | merge]" >&2
    exit 2
    ;;
esac
