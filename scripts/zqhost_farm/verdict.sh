#!/bin/bash
# The verdict of a zqhost-farm render, run once every task of its job arrays has ended:
#     verdict.sh JOB_FOLDER JOBS
# checks that every frame of the range was written, reports each chunk that failed with its exit
# code and zqhost's own line, writes the report into the job folder and the verdict's exit code
# into status/verdict, and exits 0 only when all is there; otherwise with the exit code of the
# first failed chunk, or 1 when frames are missing from chunks that reported none. JOBS names the
# arrays in the report.
#
# For a movie OUTPUT it checks each chunk's segment instead, holding the chunk's frames, and when
# all are there joins them with ffmpeg, without re-encoding, into a temporary beside OUTPUT that
# is renamed onto it once complete (nothing appears under OUTPUT's name otherwise); the segments
# are removed then, and kept after a failure.
#
# The settings are the job folder's settings.sh, written by zqhost-farm with every word quoted;
# the chunks and their frames are its chunks file, one "K FROM TO" line each.
# shellcheck disable=SC2154
set -u
job_folder=${1:?usage: verdict.sh JOB_FOLDER JOBS}
jobs=${2:-}
# shellcheck source=/dev/null
. "$job_folder/settings.sh"
status_folder=$job_folder/status
report=$job_folder/report.txt

meaning() {
    case "$1" in
        1) echo "a file missing, unreadable or unwritable" ;;
        2) echo "a wrong command line" ;;
        3) echo "the module cannot be loaded" ;;
        4) echo "the effect returned an error" ;;
        5) echo "render not available in this zqhost build" ;;
        70) echo "a fault of zqhost itself" ;;
        126) echo "zqhost cannot be run on the node" ;;
        127) echo "zqhost not found on the node" ;;
        *) if [ "$1" -gt 128 ] 2>/dev/null; then echo "ended by signal $(($1 - 128))"; else echo "failed"; fi ;;
    esac
}

# Counts the frames from..to of one name (prefix, zero-padded width, suffix) that are not there,
# into `missing`, and adds a line naming the first of them.
check_frames() {
    local what=$1 prefix=$2 width=$3 suffix=$4 from=$5 to=$6 frame digits name count=0 first=
    for ((frame = from; frame <= to; frame++)); do
        printf -v digits '%0*d' "$width" "$frame"
        name=$prefix$digits$suffix
        if [ ! -f "$name" ]; then
            count=$((count + 1))
            if [ -z "$first" ]; then first=$name; fi
        fi
    done
    if [ "$count" -gt 0 ]; then
        lines+=("chunk $index (frames $from-$to): $count $what missing, the first '$first'")
        missing=$((missing + count))
    fi
}

# The frames (packets) of the first video stream of a movie, as ffprobe counts them; empty when
# it cannot read the movie.
frames_of() {
    "$ffprobe" -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
        -of csv=p=0 "file:$1" 2>/dev/null
}

# Adds to `missing` the frames from..to when chunk `index`'s segment is not there or does not hold
# them all, with a line saying so.
check_segment() {
    local from=$1 to=$2 name=$segment_folder/chunk-$index$segment_extension count
    if [ ! -f "$name" ]; then
        lines+=("chunk $index (frames $from-$to): its segment '$name' is missing")
    elif [ "$tools" = yes ]; then
        count=$(frames_of "$name")
        if [ "$count" = $((to - from + 1)) ]; then return; fi
        lines+=("chunk $index (frames $from-$to): its segment '$name' holds ${count:-no readable} frame(s), not $((to - from + 1))")
    else
        return
    fi
    missing=$((to - from + 1))
}

# A word of ffmpeg's concat list: the name in single quotes, each quote in it written '\''.
concat_word() {
    local quote="'"
    printf "'%s'" "${1//$quote/$quote\\$quote$quote}"
}

# Joins the segments into OUTPUT without re-encoding, each segment placed after the one before
# by its exact duration (its frames at the stream's rate), so that the frames' times carry on
# across the joins without rounding piling up. Sets `verdict` and adds a line when it fails;
# removes the segments when the movie is in place.
join_segments() {
    local list=$segment_folder/segments.txt rate numerator denominator index from to temp code count
    rate=$("$ffprobe" -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 \
        "file:$segment_folder/chunk-0$segment_extension" 2>/dev/null)
    numerator=${rate%/*} denominator=${rate#*/}
    case "$numerator/$denominator" in
        *[!0-9/]* | /* | */ | 0/* | */0)
            lines+=("the segments' frame rate cannot be read ('$rate'): '$final' not written")
            verdict=1
            return
            ;;
    esac
    while read -r index from to; do
        printf 'file %s\nduration %dus\n' "$(concat_word "chunk-$index$segment_extension")" \
            $((((to - from + 1) * denominator * 1000000 + numerator / 2) / numerator))
    done <"$job_folder/chunks" >"$list"
    temp=${final%/*}/.${final##*/}.zqhost-farm-$$
    trap 'rm -f "$temp"; exit 143' TERM INT
    "$ffmpeg" -nostdin -hide_banner -loglevel error -f concat -i "file:$list" -map 0 -c copy -f "$muxer" -y \
        "file:$temp"
    code=$?
    if [ "$code" -ne 0 ]; then
        lines+=("joining the segments failed: ffmpeg exit $code (see logs/verdict.log): '$final' not written")
        verdict=1
    else
        count=$(frames_of "$temp")
        if [ "$count" != "$total" ]; then
            lines+=("the joined movie holds ${count:-no readable} frame(s), not $total: '$final' not written")
            verdict=1
        elif ! mv -fT "$temp" "$final"; then
            lines+=("the joined movie cannot be renamed onto '$final'")
            verdict=1
        else
            while read -r index _; do
                rm -f "$segment_folder/chunk-$index$segment_extension"
            done <"$job_folder/chunks"
            rm -f "$list"
        fi
    fi
    rm -f "$temp"
    trap - TERM INT
}

# A task requeued (scontrol requeue, its node's failure) can leave its array counted as ended for
# a moment, and this job started while the task waits to run again: every task of the arrays has
# to end before their results are read. Where squeue cannot be asked, the dependency alone serves.
wait_for_tasks() {
    local queued
    if ! command -v squeue >/dev/null; then return; fi
    while queued=$(squeue --noheader --array --jobs="${jobs//, /,}" --format=%i 2>/dev/null) && [ -n "$queued" ]; do
        echo "zqhost-farm: waiting for tasks still queued or running: ${queued//$'\n'/ }"
        sleep "$verdict_poll"
    done
}

wait_for_tasks
verdict=0
failed=0
frames_missing=0
lines=()
tools=no
if [ "$movie" = yes ]; then
    tools=yes
    for program in "$ffmpeg" "$ffprobe"; do
        if [ ! -x "$program" ]; then
            lines+=("'$program' cannot be run on this node (${SLURMD_NODENAME:-$(hostname)}): the segments cannot be counted or joined")
            tools=no
        fi
    done
fi
while read -r index from to; do
    code='' attempts='' zqhost_said=''
    if [ -f "$status_folder/chunk-$index" ]; then
        {
            read -r status
            read -r zqhost_said
        } <"$status_folder/chunk-$index"
        for word in $status; do
            case "$word" in
                exit=*) code=${word#exit=} ;;
                attempts=*) attempts=${word#attempts=} ;;
            esac
        done
    fi
    log_note=
    if [ -f "$job_folder/logs/chunk-$index.log" ]; then log_note="; see logs/chunk-$index.log"; fi
    case "$code" in
        '' | *[!0-9]*)
            if [ -n "$log_note" ]; then
                lines+=("chunk $index (frames $from-$to): no exit code recorded: the task did not finish (cancelled, out of time, or its node failed)$log_note")
            else
                lines+=("chunk $index (frames $from-$to): never started (cancelled while it waited, or its array was not run)")
            fi
            code=1
            ;;
        0) ;;
        *)
            lines+=("chunk $index (frames $from-$to): exit $code, $(meaning "$code"), after $attempts attempt(s)$log_note")
            if [ -n "$zqhost_said" ]; then lines+=("chunk $index (frames $from-$to): $zqhost_said"); fi
            ;;
    esac
    missing=0
    if [ "$movie" = yes ]; then
        check_segment "$from" "$to"
    else
        check_frames "frame(s)" "$output_prefix" "$output_width" "$output_suffix" "$from" "$to"
    fi
    frames_missing=$((frames_missing + missing))
    if [ "$preview" = yes ]; then
        check_frames "preview(s)" "$preview_prefix" "$preview_width" "$preview_suffix" "$from" "$to"
    fi
    if [ "$code" -eq 0 ] && [ "$missing" -gt 0 ]; then code=1; fi
    if [ "$code" -ne 0 ]; then
        failed=$((failed + 1))
        if [ "$verdict" -eq 0 ]; then verdict=$code; fi
    fi
done <"$job_folder/chunks"

if [ "$movie" = yes ] && [ "$verdict" -eq 0 ]; then
    if [ "$tools" = yes ]; then join_segments; else verdict=127; fi
fi
{
    if [ "$verdict" -eq 0 ]; then
        echo "zqhost-farm: done: all $total frames of $output_text ($first_frame-$last_frame), $chunk_count chunk(s) of job $jobs"
    elif [ "$failed" -eq 0 ]; then
        echo "zqhost-farm: failed: every chunk of job $jobs done, but $output_text not written; exit $verdict"
        printf '%s\n' "${lines[@]}"
    else
        echo "zqhost-farm: failed: $failed of $chunk_count chunk(s) of job $jobs, $frames_missing of $total frames of $output_text missing; exit $verdict"
        printf '%s\n' "${lines[@]}"
    fi
} >"$report.$$"
mv -f "$report.$$" "$report"
echo "exit=$verdict job=${SLURM_JOB_ID:-}" >"$status_folder/.verdict.$$" && mv -f "$status_folder/.verdict.$$" "$status_folder/verdict"
cat "$report"
exit "$verdict"
