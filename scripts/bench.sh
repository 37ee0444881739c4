#!/usr/bin/env bash
# Builds and runs every benchmark program of a build folder, prints their tables, then the
# figures the speed goals are judged by (medians of one run), then times zqhost render against
# ImageMagick and ffmpeg (bench/compare-peers.sh).
#
#   scripts/bench.sh [BUILD_DIR]    (default: build/native)
#
# ZQ_BENCH_PEERS=0 leaves out the comparison with the other tools.
set -euo pipefail

build=${1:-build/native}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmake --build "$build" --target benchmarks zqhost ZQFilterZadirOzereZod

shopt -s nullglob
programs=("$build"/bin/*_bench)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs in $build/bin" >&2
  exit 1
fi

results=$(mktemp -d "${TMPDIR:-/tmp}/zq-bench.XXXXXX")
trap 'rm -rf "$results"' EXIT

for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  "$program" --benchmark_counters_tabular=true --benchmark_out="$results/$name.json" --benchmark_out_format=json
done

# The median row of every benchmark as "name<TAB>counter value" lines.
medians() {
  jq -r --arg counter "$2" '.benchmarks[] | select(.aggregate_name == "median") | select(.[$counter] != null)
    | "\(.run_name | sub("/(min_time|iterations|repeats|manual_time).*$"; ""))\t\(.[$counter])"' "$1"
}

echo
echo "== goals (medians of the repetitions above)"
kernels="$results/kernel_bench.json"
if [ -f "$kernels" ]; then
  echo "all \"VUya\": render bandwidth over memcpy bandwidth (input and matte read, output written), goal >= 0.80"
  medians "$kernels" bw_vs_memcpy | awk -F'\t' '{ printf "  %-34s %5.2f  %s\n", $1, $2, ($2 >= 0.80 ? "met" : "MISSED") }'
  echo "\"bgra\" in, matte and out: time over the all-\"VUya\" render of the same kernel and size, goal <= 2.50"
  medians "$kernels" x_VUya | awk -F'\t' '{ printf "  %-34s %5.2f  %s\n", $1, $2, ($2 <= 2.50 ? "met" : "MISSED") }'
  echo "a 4K working row copied with the destination D bytes past the source (mod 4096): GB/s"
  medians "$kernels" bytes_per_second | awk -F'\t' '{ printf "  %-34s %6.1f\n", $1, $2 / 1e9 }'
fi
converts="$results/convert_bench.json"
if [ -f "$converts" ]; then
  echo "row conversions: megapixels per second, and bandwidth over memcpy of a working row"
  paste <(medians "$converts" 'Mpx/s') <(medians "$converts" bw_vs_memcpy | cut -f2) |
    awk -F'\t' '{ printf "  %-34s %8.0f Mpx/s  %5.2f\n", $1, $2, $3 }'
fi

scaling="$results/memory_scaling_bench.json"
if [ -f "$scaling" ]; then
  # Each part with the counter it is judged by: bytes moved, 4K frames keyed, or rounds of
  # multiplications.
  for part in multiply_in_registers:items_per_second memcpy_4K_bgra_frame:bytes_per_second \
      write_4K_bgra_frame_file:bytes_per_second key_4K_bgra_frame_files_in_bands:items_per_second \
      key_4K_bgra_frame_files_whole:items_per_second; do
    counter=${part#*:}
    part=${part%%:*}
    echo "$part on N threads: total rate, and over N x one thread's (a ceiling of --jobs scaling)"
    jq -r --arg part "$part" --arg counter "$counter" '.benchmarks[] | select(.aggregate_name == "median")
      | select(.run_name | startswith($part)) | "\(.threads)\t\(.[$counter])"' "$scaling" |
      awk -F'\t' -v counter="$counter" -v part="$part" 'NR == 1 { one = $2 }
        { rate = counter == "bytes_per_second" ? sprintf("%6.1f GB/s", $2 / 1e9) \
            : part ~ /^multiply/ ? sprintf("%6.1f rounds/s", $2) : sprintf("%6.1f frames/s", $2)
          printf "  threads %2d: %s  %.2f x N\n", $1, rate, $2 / (one * $1) }'
  done
fi

if [ "${ZQ_BENCH_PEERS:-1}" != 0 ]; then
  echo
  "$here/../bench/compare-peers.sh" "$build"
fi
