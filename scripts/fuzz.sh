#!/usr/bin/env bash
# Fuzzes with the fuzz preset (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer),
# building it first. Four fuzzers, each with its own committed corpus and past crashes:
#   effect  the effect through EffectMain          fuzz/corpus,       fuzz/regressions
#   tiff    zqhost's own TIFF reader               fuzz/tiff_corpus,  fuzz/tiff_regressions
#   file    zqhost's file layer: plates read,      fuzz/file_corpus,  fuzz/file_regressions
#           written and read back through
#           OpenImageIO and zqhost's own readers
#   movie   zqhost's movie reader: movies read     fuzz/movie_corpus, fuzz/movie_regressions
#           whole and at frames out of order
# (tiff and file only where the build reads image files, i.e. found OpenImageIO; movie only where
# it reads movies too, i.e. found libavformat and libavcodec).
#
#   scripts/fuzz.sh smoke            a short run of each from its committed corpus (the effect
#                                    FUZZ_SMOKE_SECONDS, default 45; the TIFF reader
#                                    FUZZ_TIFF_SMOKE_SECONDS, default 20; the file layer
#                                    FUZZ_FILE_SMOKE_SECONDS, default 25; the movie reader
#                                    FUZZ_MOVIE_SMOKE_SECONDS, default 20), then each committed
#                                    corpus and every past crash replayed once: what `make test` runs
#   scripts/fuzz.sh run [SECONDS]    a long run of each (default 600 s each): `make fuzz`
#   scripts/fuzz.sh replay           the committed corpora and past crashes only
#   scripts/fuzz.sh merge            adds the inputs of each working corpus that reach new code to
#                                    its committed corpus, smallest first
#
# FUZZERS="tiff file" (or "effect", ...) limits any mode to those fuzzers; the default is all.
# FUZZ_WORKERS=N runs N jobs of each fuzzer at once, each for the whole time (libFuzzer's -jobs and
# -workers), e.g. FUZZ_WORKERS=10 FUZZERS=file scripts/fuzz.sh run 600.
#
# Every run is held to -rss_limit_mb=2048 (also the largest single allocation) and takes inputs up
# to -max_len=200000 bytes, so that a file of a few hundred KB that makes a reader allocate
# gigabytes is a finding, not an out-of-memory kill.
#
# New inputs collect in build/fuzz/corpus (effect), build/fuzz/tiff-corpus (tiff),
# build/fuzz/file-corpus (file) and build/fuzz/movie-corpus (movie), never in the committed ones.
# A crash is written to build/fuzz/crashes/ (the TIFF reader's named tiff-*, the file layer's
# file-*, the movie reader's movie-*);
# copy it into the fuzzer's regressions folder and commit it with the fix, so that every later
# run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
crashes=build/fuzz/crashes

cmake --preset fuzz >/dev/null
# The TIFF fuzzer exists where zqhost reads image files (OpenImageIO found by pkg-config).
available="effect"
targets=(effect_fuzzer effect_fuzzer_replay)
if grep -q '^ZQ_OIIO_FOUND:INTERNAL=1$' build/fuzz/CMakeCache.txt; then
  available="effect tiff file"
  targets+=(tiff_fuzzer tiff_fuzzer_replay file_fuzzer file_fuzzer_replay zqhost_openimageio)
  if grep -q '^ZQ_LIBAV_FOUND:INTERNAL=1$' build/fuzz/CMakeCache.txt; then
    available="$available movie"
    targets+=(movie_fuzzer movie_fuzzer_replay zqhost_movies)
  fi
fi
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$crashes"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks of the system libraries the file layer reaches (OpenImageIO, FFmpeg), as the asan preset.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/reliability/lsan-suppressions.txt:print_suppressions=0}
limits=(-rss_limit_mb=2048 -max_len=200000)
workers=${FUZZ_WORKERS:-1}

# Sets the variables of fuzzer $1: its program, committed corpus, past crashes, working corpus,
# crash prefix, log and smoke seconds.
select_fuzzer() {
  case "$1" in
    effect)
      fuzzer=build/fuzz/bin/effect_fuzzer corpus=fuzz/corpus regressions=fuzz/regressions
      work=build/fuzz/corpus prefix="$crashes/" log=build/fuzz/last-run.log
      smoke_seconds=${FUZZ_SMOKE_SECONDS:-45}
      ;;
    tiff)
      fuzzer=build/fuzz/bin/tiff_fuzzer corpus=fuzz/tiff_corpus regressions=fuzz/tiff_regressions
      work=build/fuzz/tiff-corpus prefix="$crashes/tiff-" log=build/fuzz/last-tiff-run.log
      smoke_seconds=${FUZZ_TIFF_SMOKE_SECONDS:-20}
      ;;
    file)
      fuzzer=build/fuzz/bin/file_fuzzer corpus=fuzz/file_corpus regressions=fuzz/file_regressions
      work=build/fuzz/file-corpus prefix="$crashes/file-" log=build/fuzz/last-file-run.log
      smoke_seconds=${FUZZ_FILE_SMOKE_SECONDS:-25}
      ;;
    movie)
      fuzzer=build/fuzz/bin/movie_fuzzer corpus=fuzz/movie_corpus regressions=fuzz/movie_regressions
      work=build/fuzz/movie-corpus prefix="$crashes/movie-" log=build/fuzz/last-movie-run.log
      smoke_seconds=${FUZZ_MOVIE_SMOKE_SECONDS:-20}
      ;;
    *)
      echo "fuzz: no fuzzer \"$1\" (FUZZERS takes: effect tiff file movie)" >&2
      exit 2
      ;;
  esac
  mkdir -p "$work"
}

replay() {
  local name=$1
  "$fuzzer" -runs=0 "${limits[@]}" "$corpus" "$regressions" 2>&1 | tail -n 3
  echo "fuzz $name: replayed $(ls "$corpus" | wc -l) corpus inputs and $(ls "$regressions" | wc -l) past crashes"
}

fuzz_for() {
  local name=$1 seconds=$2 status=0 root=$PWD
  if [ "$workers" -gt 1 ]; then
    # libFuzzer's parallel jobs write their logs (fuzz-N.log) into the folder they run in.
    local jobs_folder=$root/build/fuzz/jobs-$name
    rm -rf "$jobs_folder" && mkdir -p "$jobs_folder"
    (cd "$jobs_folder" && "$root/$fuzzer" -workers="$workers" -jobs="$workers" -max_total_time="$seconds" \
      "${limits[@]}" -print_final_stats=1 -artifact_prefix="$root/$prefix" "$root/$work" "$root/$corpus") \
      >"$log" 2>&1 || status=$?
    cat "$jobs_folder"/fuzz-*.log >>"$log"
  else
    "$fuzzer" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 -artifact_prefix="$prefix" \
      "$work" "$corpus" >"$log" 2>&1 || status=$?
  fi
  # A parallel run's parent may end well when one of its jobs stopped on a fault.
  if [ "$status" -eq 0 ] && grep -q "^==[0-9]*== *ERROR\|^SUMMARY: " "$log"; then status=1; fi
  local runs speed
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{ s += $1 } END { print s }')
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | awk '{ s += $1 } END { print s }')
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fuzz $name: the fuzzer stopped on a fault (exit $status); the input is in $crashes/ (log: $log)" >&2
    echo "fuzz $name: copy it into $regressions/ and commit it with the fix" >&2
    exit 1
  fi
  echo "fuzz $name: ${runs:-?} executions in $seconds s (${speed:-?} per second), working corpus $(ls "$work" | wc -l) inputs, no fault (log: $log)"
}

merge() {
  local name=$1
  "$fuzzer" -merge=1 "${limits[@]}" "$corpus" "$work" 2>&1 | tail -n 2
  echo "fuzz $name: committed corpus now $(ls "$corpus" | wc -l) inputs"
}

chosen=${FUZZERS:-$available}
for name in $chosen; do
  case " $available " in
    *" $name "*) ;;
    *) select_fuzzer "$name"; echo "fuzz: $name is not built here (no OpenImageIO or libavformat)" >&2; exit 2 ;;
  esac
done

case "$mode" in
  smoke | run)
    for name in $chosen; do
      select_fuzzer "$name"
      seconds=$smoke_seconds
      if [ "$mode" = run ]; then seconds=${2:-600}; fi
      fuzz_for "$name" "$seconds"
    done
    for name in $chosen; do
      select_fuzzer "$name"
      replay "$name"
    done
    ;;
  replay | merge)
    for name in $chosen; do
      select_fuzzer "$name"
      "$mode" "$name"
    done
    ;;
  *)
    echo "usage: [FUZZERS=\"effect tiff file movie\"] scripts/fuzz.sh [smoke | run [SECONDS] | replay | merge]" >&2
    exit 2
    ;;
esac
