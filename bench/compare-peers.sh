#!/usr/bin/env bash
# Times `zqhost render` against the tools people would use instead, on the same generated 4K files
# (3840 x 2160, 8-bit RGBA, uncompressed TIFF in, uncompressed TGA out for every tool), with
# hyperfine, and prints medians and ratios:
#
#   alpha method: ImageMagick  convert PLATE MATTE -compose DstIn -composite
#   luma method:  ffmpeg       -i PLATE -i MATTE -filter_complex alphamerge
#
# Measured: one frame per run (start-up included); a sequence of frames per run (time per frame:
# ImageMagick one convert per frame, ffmpeg and zqhost one run for the sequence, each with its own
# default threading); frames per second of zqhost with --jobs N (output on disk, and in
# /dev/shm where the disk's write speed does not bound it: into an empty folder, beside N separate
# one-job processes, the machine's own ceiling, and over an earlier run's outputs); and zqhost's
# peak memory for one frame against the bytes of its three frames (plate, matte, output as the
# host holds them).
#
#   bench/compare-peers.sh [BUILD_DIR]    (default: build/native)
#
# Then the files people use, in their usual compressions (PNG, float zip EXR, uncompressed TIFF),
# one frame and a sequence each, with the ratio of each to the faster peer and CPU per frame.
#
# Then movies: a 240-frame 1080p ProRes 4444 plate and a QuickTime Animation (qtrle) matte with
# alpha, keyed into ProRes 4444 and into a 16-bit PNG sequence by zqhost and by ffmpeg
# (alphaextract and alphamerge), and zqhost's cost of frames 217-240 against frames 1-24 (a chunk
# deep in the movie, reached by a seek, against one at its start); and ffmpeg decoding the plate and
# encoding it into ProRes 4444 with nothing keyed, the least work of any keyer on this job.
#
# Environment: ZQ_PEER_FRAMES (frames of the sequence, default 24), ZQ_PEER_RUNS (hyperfine runs,
# default 5), ZQ_PEER_SCALING_FRAMES (frames of the --jobs runs, default four per core),
# ZQ_PEER_FORMAT (the format zqhost hands frames to the effect in, default bgra, the
# files' own depth; VUya is also timed for the sequence).
set -euo pipefail

# ZQ_PEER_ONLY_FILES=1 leaves out the parts on uncompressed frames and on --jobs, keeping the files
# people use and the movies (every goal of the peers' jobs); ZQ_PEER_ONLY_MOVIES=1 runs only the
# part on movies.
only_files=${ZQ_PEER_ONLY_FILES:-0}
only_movies=${ZQ_PEER_ONLY_MOVIES:-0}
# ZQ_PEER_FILE_FORMATS limits the files people use to some of: png exr tif (the default, all).
file_formats=${ZQ_PEER_FILE_FORMATS:-png exr tif}
build=${1:-build/native}
frames=${ZQ_PEER_FRAMES:-24}
runs=${ZQ_PEER_RUNS:-5}
format=${ZQ_PEER_FORMAT:-bgra}
scaling_frames=${ZQ_PEER_SCALING_FRAMES:-0}

zqhost=$(realpath "$build/bin/zqhost")
# The real ImageMagick, whatever else is called convert on the PATH.
magick=$(command -v magick || command -v convert-im6.q16 || echo /usr/bin/convert)
for tool in hyperfine ffmpeg jq "$magick" "$zqhost"; do
  command -v "$tool" > /dev/null || { echo "compare-peers: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
  echo "compare-peers: /usr/bin/time is missing" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zq-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir seq out

# Median seconds of hyperfine's command number $2 in JSON file $1.
median() { jq -r ".results[$2].median" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_frame() { awk -v s="$1" -v n="$frames" 'BEGIN { printf "%.3f", s / n }'; }

# Every run starts with the page cache written back (sync, as the caller's --prepare ends too):
# otherwise one run's outputs are still being written to disk in the next, which slows every tool,
# and most of all one that makes its outputs durable before it ends.
bench() {
  local json=$1
  shift
  local prepare=(--prepare sync)
  for arg in "$@"; do [ "$arg" = --prepare ] && prepare=(); done
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$json" "${prepare[@]}" "$@" 2>&1 |
    grep -E "^Benchmark|Time \(" | sed "s/^/  /"
}

if [ "$only_movies" = 0 ]; then
# The plate: a test card with an opaque alpha; the matte: luma rising to the right, alpha rising
# downwards, so that both methods key something.
ffmpeg -v error -f lavfi -i "testsrc2=size=3840x2160:rate=1,format=rgba" -frames:v 1 -compression_algo raw plate.tif
ffmpeg -v error -f lavfi -i "color=c=black:size=3840x2160,format=rgba,geq=r='X*255/W':g='X*255/W':b='X*255/W':a='255*Y/H'" \
  -frames:v 1 -compression_algo raw matte.tif
for i in $(seq 1 "$frames"); do
  n=$(printf %04d "$i")
  ln -s ../plate.tif "seq/plate.$n.tif"
  ln -s ../matte.tif "seq/matte.$n.tif"
done

if [ "$only_files" = 0 ]; then
zq_frame="$zqhost render plate.tif --matte matte.tif -o out/zq.tga --format $format"
im_frame="$magick plate.tif matte.tif -compose DstIn -composite -compress None out/im.tga"
ff_frame="ffmpeg -v error -y -i plate.tif -i matte.tif -filter_complex '[0][1]alphamerge' -rle 0 -pix_fmt bgra out/ff.tga"

echo "== one 4K frame per run"
bench single.json -n "zqhost alpha ($format)" "$zq_frame" -n "zqhost luma ($format)" "$zq_frame --method luma" \
  -n "ImageMagick DstIn" "$im_frame" -n "ffmpeg alphamerge" "$ff_frame"


zq_seq="$zqhost render seq/plate.%04d.tif --matte seq/matte.%04d.tif -o out/zq.%04d.tga"
im_seq="for i in \$(seq -f %04g 1 $frames); do $magick seq/plate.\$i.tif seq/matte.\$i.tif -compose DstIn -composite -compress None out/im.\$i.tga; done"
ff_seq="ffmpeg -v error -y -i seq/plate.%04d.tif -i seq/matte.%04d.tif -filter_complex '[0][1]alphamerge' -rle 0 -pix_fmt bgra out/ff.%04d.tga"

echo "== a sequence of $frames 4K frames per run"
bench sequence.json -n "zqhost alpha ($format)" "$zq_seq --format $format" \
  -n "zqhost luma ($format)" "$zq_seq --format $format --method luma" -n "zqhost alpha (VUya)" "$zq_seq --format VUya" \
  -n "ImageMagick DstIn" "$im_seq" -n "ffmpeg alphamerge" "$ff_seq"

fi

# The files people use: 8-bit PNG to PNG, float EXR (zip) to EXR (zip), 8-bit uncompressed TIFF to
# uncompressed TIFF, every tool writing the plate's format, depth and compression; one 4K frame per
# run and a sequence of $frames. zqhost runs with its defaults (bgra for 8-bit files, BGra for
# float; the plate's compression). ImageMagick here has no EXR coder, so EXR is against ffmpeg
# alone.
ffmpeg -v error -f lavfi -i "testsrc2=size=3840x2160:rate=1,format=rgba" -frames:v 1 plate.png
ffmpeg -v error -i matte.tif matte.png
ffmpeg -v error -i plate.png -pix_fmt gbrapf32le -compression zip16 plate.exr
ffmpeg -v error -i matte.png -pix_fmt gbrapf32le -compression zip16 matte.exr
mkdir files
for i in $(seq 1 "$frames"); do
  n=$(printf %04d "$i")
  for ext in png exr tif; do
    ln -s ../plate.$ext "files/plate.$n.$ext"
    ln -s ../matte.$ext "files/matte.$n.$ext"
  done
done
ff_out() {
  case $1 in
    png) echo "-pix_fmt rgba" ;;
    exr) echo "-pix_fmt gbrapf32le -compression zip16" ;;
    tif) echo "-pix_fmt rgba -compression_algo raw" ;;
  esac
}
im_out() {
  case $1 in png) echo "" ;; tif) echo "-compress None" ;; esac
}
file_cases=()
for ext in $file_formats; do
  for part in frame sequence; do
    if [ "$part" = frame ]; then
      p=plate.$ext; m=matte.$ext; o=out/f.$ext; count=1
    else
      p=files/plate.%04d.$ext; m=files/matte.%04d.$ext; o=out/f.%04d.$ext; count=$frames
    fi
    args=(-n "zqhost alpha" "$zqhost render $p --matte $m -o out/zq-${o#out/}"
          -n "zqhost luma" "$zqhost render $p --matte $m -o out/zq-${o#out/} --method luma"
          -n "ffmpeg alphamerge" "ffmpeg -v error -y -i $p -i $m -filter_complex '[0][1]alphamerge' $(ff_out "$ext") out/ff-${o#out/}")
    if [ "$ext" != exr ]; then
      if [ "$part" = frame ]; then
        args+=(-n "ImageMagick DstIn" "$magick $p $m -compose DstIn -composite $(im_out "$ext") out/im-${o#out/}")
      else
        args+=(-n "ImageMagick DstIn" "for i in \$(seq -f %04g 1 $frames); do $magick files/plate.\$i.$ext files/matte.\$i.$ext -compose DstIn -composite $(im_out "$ext") out/im-f.\$i.$ext; done")
      fi
    fi
    echo "== $ext to $ext, $part ($count frames of 4K)"
    bench "files-$ext-$part.json" "${args[@]}"
    file_cases+=("$ext:$part:$count")
  done
done

if [ "$only_files" = 0 ]; then
cores=$(nproc)
jobs=(1)
for n in 2 4 8 16 32 64; do [ "$n" -lt "$cores" ] && jobs+=("$n"); done
[ "$cores" -gt 1 ] && jobs+=("$cores")
# Scaling runs a longer sequence, four frames per core, so that every job of the largest N gets
# the same number of frames.
long=$scaling_frames
[ "$long" -gt 0 ] || long=$((4 * cores))
mkdir long
for i in $(seq 1 "$long"); do
  n=$(printf %04d "$i")
  ln -s ../plate.tif "long/plate.$n.tif"
  ln -s ../matte.tif "long/matte.$n.tif"
done
zq_long="$zqhost render long/plate.%04d.tif --matte long/matte.%04d.tif --format $format"
scaling_args=()
for n in "${jobs[@]}"; do scaling_args+=(-n "jobs $n" "$zq_long -o out/zq.%04d.tga --jobs $n"); done
echo "== zqhost --jobs N on $long frames (N = ${jobs[*]}), output in $work"
bench scaling.json "${scaling_args[@]}"

# The same with the output in memory, where the disk's write speed does not bound the rate: into
# an empty folder, each run's outputs removed before it (beside it, N separate zqhost processes of
# one job each on 1/N of the frames: what the machine itself gives N independent jobs, with nothing
# shared between them but the kernel); and over the outputs of an earlier run, as a render that is
# run again meets them, where renaming each new frame onto its name also frees the earlier file's
# pages.
memory=""
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  memory=$(mktemp -d /dev/shm/zq-peers.XXXXXX)
  trap 'rm -rf "$work" "$memory"' EXIT
  fresh_args=()
  for n in "${jobs[@]}"; do fresh_args+=(-n "jobs $n" "$zq_long -o $memory/zq.%04d.tga --jobs $n"); done
  for n in "${jobs[@]}"; do
    share=$(((long + n - 1) / n))
    processes=""
    for ((first = 1; first <= long; first += share)); do
      last=$((first + share - 1 < long ? first + share - 1 : long))
      processes+="$zq_long -o $memory/zq.%04d.tga --jobs 1 --frames $first-$last > /dev/null & "
    done
    fresh_args+=(-n "$n processes" "bash -c '$processes wait'")
  done
  echo "== the same, output into the empty folder $memory; then N processes of one job each"
  bench scaling-fresh.json --prepare "rm -f $memory/*; sync" "${fresh_args[@]}"
  over_args=()
  for n in "${jobs[@]}"; do over_args+=(-n "jobs $n" "$zq_long -o $memory/zq.%04d.tga --jobs $n"); done
  echo "== the same, output over an earlier run's in $memory"
  bench scaling-over.json "${over_args[@]}"
fi

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -n 1; }

echo
echo "== results (medians of $runs runs, this run)"
zq_alpha=$(median single.json 0); zq_luma=$(median single.json 1); im=$(median single.json 2); ff=$(median single.json 3)
printf "one frame:  zqhost alpha %.3f s, ImageMagick %.3f s (%sx); zqhost luma %.3f s, ffmpeg %.3f s (%sx)\n" \
  "$zq_alpha" "$im" "$(ratio "$im" "$zq_alpha")" "$zq_luma" "$ff" "$(ratio "$ff" "$zq_luma")"
fastest=$(awk -v a="$im" -v b="$ff" 'BEGIN { print (a < b ? a : b) }')
slowest_zq=$(awk -v a="$zq_alpha" -v b="$zq_luma" 'BEGIN { print (a > b ? a : b) }')
echo "one frame:  fastest peer over zqhost: $(ratio "$fastest" "$slowest_zq")x (goal >= 2)"

zq_alpha=$(per_frame "$(median sequence.json 0)"); zq_luma=$(per_frame "$(median sequence.json 1)")
zq_working=$(per_frame "$(median sequence.json 2)")
im=$(per_frame "$(median sequence.json 3)"); ff=$(per_frame "$(median sequence.json 4)")
printf "per frame of %d: zqhost alpha %s s, ImageMagick %s s (%sx); zqhost luma %s s, ffmpeg %s s (%sx); zqhost alpha in VUya %s s\n" \
  "$frames" "$zq_alpha" "$im" "$(ratio "$im" "$zq_alpha")" "$zq_luma" "$ff" "$(ratio "$ff" "$zq_luma")" "$zq_working"
fastest=$(awk -v a="$im" -v b="$ff" 'BEGIN { print (a < b ? a : b) }')
slowest_zq=$(awk -v a="$zq_alpha" -v b="$zq_luma" 'BEGIN { print (a > b ? a : b) }')
echo "per frame:  fastest peer over zqhost: $(ratio "$fastest" "$slowest_zq")x (goal >= 2)"

# Frames per second of the commands `first` (N = 1) to `first + N - 1` of JSON file $1, each
# against the first of them.
scaling() {
  local json=$1 first=${2:-0} label=${3:-jobs} goal=${4- (goal >= 0.80)} one i n t
  one=$(median "$json" "$first")
  for i in "${!jobs[@]}"; do
    n=${jobs[$i]}
    t=$(median "$json" $((first + i)))
    awk -v n="$n" -v t="$t" -v one="$one" -v frames="$long" -v label="$label" -v goal="$goal" \
      'BEGIN { s = one / t; printf "  %s %2d: %6.2f frames/s, %5.2fx the rate of one = %.2f x N%s\n", label, n, frames / t, s, s / n, goal }'
  done
}
echo "scaling, output on disk ($work):"
scaling scaling.json
if [ -n "$memory" ]; then
  echo "scaling, output in memory, into an empty folder ($memory):"
  scaling scaling-fresh.json
  echo "N separate one-job processes, the same (the machine's own ceiling):"
  scaling scaling-fresh.json "${#jobs[@]}" processes ""
  echo "scaling, output in memory, over an earlier run's outputs (each output replaces an earlier file, whose pages are freed):"
  scaling scaling-over.json
fi

frame_pixels=$((3840 * 2160))
for f in "$format" VUya; do
  case $f in VUya|VUYA|BGra|ARgb) bytes=16 ;; Vuya|Bgra|Argb) bytes=8 ;; *) bytes=4 ;; esac
  kb=$(peak_kb "$zqhost" render plate.tif --matte matte.tif -o out/zq.tga --format "$f")
  awk -v kb="$kb" -v frames=$((3 * frame_pixels * bytes)) -v f="$f" \
    'BEGIN { printf "peak memory, one frame in %s: %.0f MB; three frames %.0f MB; ratio %.2f (goal <= 1.10)\n", f, kb / 1024, frames / 1048576, kb * 1024 / frames }'
done
fi

echo
# Seconds of CPU (user and system, means) of command $2 in JSON file $1.
cpu() { jq -r ".results[$2] | .user + .system" "$1"; }
echo "files people use: zqhost against the faster peer writing the same format, depth and compression (goal >= 2),"
echo "  and CPU per frame (goal: zqhost's no more than ffmpeg's)"
for entry in "${file_cases[@]}"; do
  IFS=: read -r ext part count <<< "$entry"
  json=files-$ext-$part.json
  zq=$(awk -v a="$(median "$json" 0)" -v b="$(median "$json" 1)" 'BEGIN { print (a > b ? a : b) }')
  ff=$(median "$json" 2)
  peer=$ff
  im=""
  if [ "$(jq '.results | length' "$json")" -gt 3 ]; then
    im=$(median "$json" 3)
    peer=$(awk -v a="$im" -v b="$ff" 'BEGIN { print (a < b ? a : b) }')
  fi
  zq_cpu=$(awk -v a="$(cpu "$json" 0)" -v b="$(cpu "$json" 1)" -v n="$count" 'BEGIN { printf "%.3f", (a > b ? a : b) / n }')
  ff_cpu=$(awk -v a="$(cpu "$json" 2)" -v n="$count" 'BEGIN { printf "%.3f", a / n }')
  printf "  %-3s %-8s zqhost %6.3f s, ffmpeg %6.3f s%s: %sx; CPU per frame zqhost %s s, ffmpeg %s s\n" \
    "$ext" "$part" "$zq" "$ff" "${im:+, ImageMagick $(printf %.3f "$im") s}" "$(ratio "$peer" "$zq")" "$zq_cpu" "$ff_cpu"
done
fi

# Movies: 240 frames of 1080p at 24 fps, the plate ProRes 4444 (10-bit YUVA 4:4:4, opaque), the
# matte qtrle (8-bit ARGB) with luma and alpha rising together across a slowly turning gradient.
# zqhost keys by the matte's alpha (its default method), as ffmpeg's alphaextract and alphamerge
# do; both write ProRes 4444 with prores_ks at its defaults, and 16-bit RGBA PNG, zqhost's depth
# for a 10-bit plate. Each tool runs with its own default threading.
mkdir -p movies
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=24:duration=10,format=yuva444p10le" \
  -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le movies/plate.mov
ffmpeg -v error -f lavfi -i "gradients=s=1920x1080:r=24:d=10:c0=0x00000000:c1=0xffffffff:nb_colors=2:speed=0.02" \
  -c:v qtrle -pix_fmt argb movies/matte.mov
mkdir -p movies/zq movies/ff
zq_movie="$zqhost render movies/plate.mov --matte movies/matte.mov"
ff_movie="ffmpeg -v error -y -i movies/plate.mov -i movies/matte.mov -filter_complex '[1]alphaextract[a];[0][a]alphamerge'"
echo "== movies: 240 frames of 1080p, ProRes 4444 plate and qtrle matte, into ProRes 4444 and into PNG"
bench movies.json --prepare "rm -f movies/zq/* movies/ff/*; sync" \
  -n "zqhost to ProRes 4444" "$zq_movie -o movies/zq/keyed.mov" \
  -n "ffmpeg to ProRes 4444" "$ff_movie -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le movies/ff/keyed.mov" \
  -n "zqhost to PNG" "$zq_movie -o movies/zq/keyed.%04d.png" \
  -n "ffmpeg to PNG" "$ff_movie -pix_fmt rgba64be -start_number 1 movies/ff/keyed.%04d.png" \
  -n "ffmpeg decoding the plate into ProRes 4444, no matte" \
  "ffmpeg -v error -y -i movies/plate.mov -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le movies/ff/plate.mov"
echo "== movies: zqhost, frames 1-24 and frames 217-240 into PNG"
bench movie-chunks.json --prepare "rm -f movies/zq/*; sync" \
  -n "frames 1-24" "$zq_movie -o movies/zq/keyed.%04d.png --frames 1-24" \
  -n "frames 217-240" "$zq_movie -o movies/zq/keyed.%04d.png --frames 217-240"

# Peak memory (GNU time's maximum resident set, kB) of one run of a command.
movie_peak_kb() { rm -f movies/zq/* movies/ff/*; /usr/bin/time -f %M bash -c "$1" 2>&1 > /dev/null | tail -n 1; }
# 24 frames of 4K, the same plate and matte, into ProRes: memory grows with the frame.
ffmpeg -v error -f lavfi -i "testsrc2=size=3840x2160:rate=24:duration=1,format=yuva444p10le" \
  -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le movies/plate4k.mov
ffmpeg -v error -f lavfi -i "gradients=s=3840x2160:r=24:d=1:c0=0x00000000:c1=0xffffffff:nb_colors=2:speed=0.02" \
  -c:v qtrle -pix_fmt argb movies/matte4k.mov
zq_4k="$zqhost render movies/plate4k.mov --matte movies/matte4k.mov -o movies/zq/keyed.mov"
ff_4k="ffmpeg -v error -y -i movies/plate4k.mov -i movies/matte4k.mov -filter_complex '[1]alphaextract[a];[0][a]alphamerge' -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le movies/ff/keyed.mov"
mem_zq=$(movie_peak_kb "$zq_movie -o movies/zq/keyed.mov")
mem_ff=$(movie_peak_kb "$ff_movie -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le movies/ff/keyed.mov")
mem_zq_png=$(movie_peak_kb "$zq_movie -o movies/zq/keyed.%04d.png")
mem_ff_png=$(movie_peak_kb "$ff_movie -pix_fmt rgba64be -start_number 1 movies/ff/keyed.%04d.png")
mem_zq_4k=$(movie_peak_kb "$zq_4k")
mem_ff_4k=$(movie_peak_kb "$ff_4k")

# The plate keyed into FFV1 keeps its layout and its Y, U and V planes (frames 1-24).
rm -f movies/zq/*
$zqhost render movies/plate.mov --matte movies/matte.mov -o movies/zq/keyed.mkv --frames 1-24 > /dev/null
ffv1_format=$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 movies/zq/keyed.mkv)
planes_hash() {
  ffmpeg -v error -i "$1" -frames:v 24 -vf "format=yuva444p10le,extractplanes=y+u+v[y][u][v];[y][u][v]hstack=3" \
    -f rawvideo - | md5sum | cut -d' ' -f1
}
if [ "$(planes_hash movies/plate.mov)" = "$(planes_hash movies/zq/keyed.mkv)" ]; then ffv1_planes="identical"; else ffv1_planes="DIFFERENT"; fi

cores=$(nproc)
cpu_of() { jq -r ".results[$2] | .user + .system" "$1"; }
echo
echo "movies (medians of $runs runs; CPU is user + system, means; peak memory one run each; $cores cores):"
zq=$(median movies.json 0); ff=$(median movies.json 1); zq_cpu=$(cpu_of movies.json 0); ff_cpu=$(cpu_of movies.json 1)
printf "  into ProRes 4444: zqhost %.2f s, ffmpeg %.2f s: zqhost over ffmpeg %sx (goal >= 1.5)\n" "$zq" "$ff" "$(ratio "$ff" "$zq")"
printf "  CPU into ProRes 4444: zqhost %.1f s, ffmpeg %.1f s: %sx ffmpeg's (goal <= 1.00)\n" "$zq_cpu" "$ff_cpu" "$(ratio "$zq_cpu" "$ff_cpu")"
printf "  wall into ProRes 4444 over zqhost's CPU over the cores: %sx (goal <= 1.10 should 1.5x be out of reach)\n" \
  "$(awk -v w="$zq" -v c="$zq_cpu" -v n="$cores" 'BEGIN { printf "%.2f", w / (c / n) }')"
# What any keyer must do at least, decode the plate and encode ProRes, with nothing keyed: the most
# a keyer can gain over ffmpeg's keying is its time over this.
bound=$(median movies.json 4); bound_cpu=$(cpu_of movies.json 4)
printf "  ffmpeg decoding the plate into ProRes 4444 alone: %.2f s, CPU %.1f s: the most a keyer gains over ffmpeg here %sx\n" \
  "$bound" "$bound_cpu" "$(ratio "$ff" "$bound")"
printf "  keying into ProRes 4444 over that: zqhost %sx, ffmpeg %sx\n" "$(ratio "$zq" "$bound")" "$(ratio "$ff" "$bound")"
zq=$(median movies.json 2); ff=$(median movies.json 3); zq_cpu=$(cpu_of movies.json 2); ff_cpu=$(cpu_of movies.json 3)
printf "  into 16-bit PNG: zqhost %.2f s, ffmpeg %.2f s: zqhost over ffmpeg %sx (goal >= 1.5)\n" "$zq" "$ff" "$(ratio "$ff" "$zq")"
printf "  CPU into 16-bit PNG: zqhost %.1f s, ffmpeg %.1f s: %sx ffmpeg's (goal <= 1.00)\n" "$zq_cpu" "$ff_cpu" "$(ratio "$zq_cpu" "$ff_cpu")"
printf "  peak memory, 1080p into ProRes: zqhost %.0f MB, ffmpeg %.0f MB: %sx (goal <= 1.5)\n" \
  "$((mem_zq / 1024))" "$((mem_ff / 1024))" "$(ratio "$mem_zq" "$mem_ff")"
printf "  peak memory, 1080p into PNG: zqhost %.0f MB, ffmpeg %.0f MB: %sx (goal <= 1.5)\n" \
  "$((mem_zq_png / 1024))" "$((mem_ff_png / 1024))" "$(ratio "$mem_zq_png" "$mem_ff_png")"
printf "  peak memory, 24 frames of 4K into ProRes: zqhost %.0f MB, ffmpeg %.0f MB: %sx (goal <= 1.5)\n" \
  "$((mem_zq_4k / 1024))" "$((mem_ff_4k / 1024))" "$(ratio "$mem_zq_4k" "$mem_ff_4k")"
echo "  ProRes plate into FFV1: $ffv1_format, Y, U and V planes $ffv1_planes to the plate's (goal: yuva444p10le, identical)"
early=$(median movie-chunks.json 0); late=$(median movie-chunks.json 1)
printf "  frames 217-240 %.2f s against frames 1-24 %.2f s: %sx (goal <= 1.3)\n" "$late" "$early" "$(ratio "$late" "$early")"
