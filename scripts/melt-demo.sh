#!/usr/bin/env bash
# Renders a short clip through MLT's melt with the effect as a frei0r transition: the built-in
# colour-bar plate of `zqhost demo`, keyed by its soft luma matte travelling across the frame.
# Writes into OUT_DIR/melt/:
#   keyed-NNN.png   the transition's output, 50 frames with the keyed alpha
#   clip.mp4        the same frames over a grey background, for watching (when melt can encode it)
#   profile         the 640x360, 25 fps MLT profile used
# and prints the melt command that keyed them.
#
#   Usage: scripts/melt-demo.sh BUILD_DIR [OUT_DIR]      (defaults: build/native, demo)
set -euo pipefail

build=${1:-build/native}
out=${2:-demo}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "melt-demo: no $build/bin; build first (make native)" >&2; exit 1; }
for file in zadir_ozere_zod.so ZQFilterZadirOzereZod.zqx zqhost; do
  if [ ! -e "$bin/$file" ]; then
    echo "melt-demo: no $file in $bin; build first (make native)" >&2
    exit 1
  fi
done
if ! command -v melt >/dev/null; then
  echo "melt-demo: melt is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# MLT finds frei0r plug-ins through FREI0R_PATH; the plug-in finds the module beside itself.
export FREI0R_PATH=$bin
if ! melt -query transition=frei0r.zadir_ozere_zod 2>/dev/null | grep -q 'identifier: frei0r.zadir_ozere_zod'; then
  echo "melt-demo: MLT does not list the transition frei0r.zadir_ozere_zod from $bin" >&2
  exit 1
fi

# The built-in frames, as zqhost demo writes them (make demo has just done so).
if [ ! -f "$out/plate.png" ] || [ ! -f "$out/matte.png" ]; then
  "$bin/zqhost" demo --out "$out" >/dev/null
fi
dir=$out/melt
rm -rf "$dir"
mkdir -p "$dir"
cat >"$dir/profile" <<'PROFILE'
description=640x360 25 fps
frame_rate_num=25
frame_rate_den=1
width=640
height=360
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=16
display_aspect_den=9
colorspace=709
PROFILE

frames=50
last=$((frames - 1))
plate=(pixbuf:"$out/plate.png" out=$last)
# The matte (400x240) moves from beyond the left edge to beyond the right one; outside it the
# matte track is transparent, so there the plate is keyed away.
matte=(pixbuf:"$out/matte.png" out=$last
       -attach affine "transition.rect=0=-400 60 400 240;$last=640 60 400 240")
transition=(-transition frei0r.zadir_ozere_zod a_track=0 b_track=1 method=luma reverse=0)

# Checks a melt run's log: the plug-in reports every fault it meets there.
check_log() {
  if grep -q 'zadir_ozere_zod:' "$1"; then
    grep 'zadir_ozere_zod:' "$1" >&2
    exit 1
  fi
}

# Runs a melt command (after the log file and the first file it writes) with its output in the
# log; fails when melt does. On a busy machine melt can end at once, report success and write
# nothing (its transport loop may find the consumer stopped before the consumer's own thread has
# started); such a run is run again, up to ten times in all.
run_melt() {
  local log=$1 first=$2 attempt
  shift 2
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    "$@" >"$log" 2>&1 || return 1
    [ -e "$first" ] && return 0
  done
  echo "melt-demo: melt wrote nothing in ten runs of: $*" >&2
  return 1
}

keyed=(melt -profile "$dir/profile" "${plate[@]}" -track "${matte[@]}" "${transition[@]}"
       -consumer avformat:"$dir/keyed-%03d.png" vcodec=png pix_fmt=rgba an=1 real_time=-2)
run_melt "$dir/melt.log" "$dir/keyed-001.png" "${keyed[@]}" || { cat "$dir/melt.log" >&2; exit 1; }
check_log "$dir/melt.log"

# The same keying over a grey background: tracks background, plate and matte; the keyed plate
# is composited onto the background by MLT's affine transition.
codec=libx264
melt -query video_codecs 2>/dev/null | grep -q -- '- libx264$' || codec=mpeg4
if run_melt "$dir/movie.log" "$dir/clip.mp4" melt -profile "$dir/profile" color:#303030 out=$last \
     -track "${plate[@]}" -track "${matte[@]}" \
     -transition frei0r.zadir_ozere_zod a_track=1 b_track=2 method=luma reverse=0 \
     -transition affine a_track=0 b_track=1 \
     -consumer avformat:"$dir/clip.mp4" vcodec=$codec an=1 real_time=-2; then
  check_log "$dir/movie.log"
  movie="$dir/clip.mp4"
else
  movie="(not written: melt could not encode a movie; see $dir/movie.log)"
fi

count=$(find "$dir" -name 'keyed-*.png' | wc -l)
echo "melt-demo: keyed $count frames of the colour-bar plate by the travelling luma matte through"
echo "the frei0r transition frei0r.zadir_ozere_zod in melt:"
echo "  frames with alpha  $dir/keyed-001.png ... keyed-$(printf %03d "$count").png"
echo "  movie over grey    $movie"
echo "the command (with FREI0R_PATH=$bin):"
printf '  FREI0R_PATH=%q' "$bin"
printf ' %q' "${keyed[@]}"
echo
