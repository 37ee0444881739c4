#!/usr/bin/env bash
# Frames per second melt reaches on 1080p (MLT's atsc_1080p_25 profile) with the effect as a frei0r
# transition, against melt rendering the plate alone, in the same run, on one render thread and
# on one per core. The frames are zqhost demo's colour-bar plate scaled to 1920x1080 and its luma
# matte scaled to 1280x768 (another size: MLT scales it to the frame); melt renders them into its
# null consumer as RGBA images, so both runs pay the same for everything but the transition.
#
#   Usage: tools/frei0r/melt-fps.sh BUILD_DIR [FRAMES]      (defaults: build/native, 250)
set -euo pipefail

build=${1:-build/native}
frames=${2:-250}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "melt-fps: no $build/bin; build first" >&2; exit 1; }
for tool in melt oiiotool; do
  command -v "$tool" >/dev/null || { echo "melt-fps: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/zqhost" demo --out "$work/demo" >/dev/null
oiiotool "$work/demo/plate.png" --resize 1920x1080 -o "$work/plate.png"
oiiotool "$work/demo/matte.png" --resize 1280x768 -o "$work/matte.png"

export FREI0R_PATH=$bin
last=$((frames - 1))
plate=(pixbuf:"$work/plate.png" out=$last)
keyed=("${plate[@]}" -track pixbuf:"$work/matte.png" out=$last
       -transition frei0r.zadir_ozere_zod a_track=0 b_track=1 method=luma)

# Prints the frames per second of one melt run over `frames` frames with `threads` render threads.
fps() {
  local threads=$1
  shift
  local start end
  start=$(date +%s.%N)
  melt -profile atsc_1080p_25 "$@" -consumer null real_time=-"$threads" mlt_image_format=rgba \
    terminate_on_pause=1 >"$work/melt.log" 2>&1 || { cat "$work/melt.log" >&2; exit 1; }
  end=$(date +%s.%N)
  if grep -q 'zadir_ozere_zod:' "$work/melt.log"; then
    grep 'zadir_ozere_zod:' "$work/melt.log" >&2
    exit 1
  fi
  echo "$frames / ($end - $start)" | bc -l
}

cores=$(nproc)
echo "melt 1080p, $frames frames, $(melt --version 2>/dev/null | head -1), $cores cores"
printf '%-16s %14s %16s %8s\n' "render threads" "plate alone" "with transition" "ratio"
for threads in 1 "$cores"; do
  alone=$(fps "$threads" "${plate[@]}")
  with=$(fps "$threads" "${keyed[@]}")
  printf '%-16s %10.1f fps %12.1f fps %7.1fx\n' "$threads" "$alone" "$with" "$(echo "$alone / $with" | bc -l)"
done
