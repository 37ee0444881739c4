#!/bin/bash
# One chunk of a zqhost-farm render, run as one task of a Slurm job array:
#     task.sh JOB_FOLDER OFFSET
# renders chunk OFFSET + SLURM_ARRAY_TASK_ID (its frames are line K+1 of JOB_FOLDER/chunks) with
# zqhost, runs it again after a file error (exit 1: storage away for a moment) up to the retries
# given, and records its exit code, and zqhost's line when it failed, in the status folder. All it
# prints is appended to logs/chunk-K.log, so that a task run again (a retry, a requeue after a node
# failure, a resubmission) keeps what the runs before it said. For a movie OUTPUT, the chunk's
# frames go into a segment movie in the segment folder, named relative to it (chunk-K.mov), which
# the verdict joins. A chunk run again leaves zqhost's own sweep to remove what an earlier run
# that was killed left behind.
#
# The settings (zqhost's words, the retries, the segments) are the job folder's settings.sh,
# written by zqhost-farm with every word quoted.
# shellcheck disable=SC2154
set -u
job_folder=${1:?usage: task.sh JOB_FOLDER OFFSET}
offset=${2:-0}
# shellcheck source=/dev/null
. "$job_folder/settings.sh"

index=$((offset + ${SLURM_ARRAY_TASK_ID:?this script runs as a task of a Slurm job array}))
read -r listed from to < <(sed -n "$((index + 1))p" "$job_folder/chunks")
if [ "${listed:-}" != "$index" ]; then
    echo "zqhost-farm: chunk $index is not in $job_folder/chunks" >&2
    exit 2
fi
log=$job_folder/logs/chunk-$index.log
status_file=$job_folder/status/chunk-$index
exec >>"$log" 2>&1
node=${SLURMD_NODENAME:-$(hostname)}
job=${SLURM_ARRAY_JOB_ID:-}_${SLURM_ARRAY_TASK_ID}

if [ "$jobs_given" = no ] && [ -n "${SLURM_CPUS_PER_TASK:-}" ]; then
    command+=(--jobs "$SLURM_CPUS_PER_TASK")
fi
command+=(--frames "$from-$to")
if [ "$movie" = yes ]; then
    command+=(--output "chunk-$index$segment_extension")
fi

# Slurm ends a task with SIGTERM (scancel, time limit, requeue): no retry after that.
stopped=no
trap 'stopped=yes' TERM INT

# The last line zqhost printed from byte `1` of the log on that is not a warning or a note: its
# line of failure.
zqhost_line() {
    tail -c +"$(($1 + 1))" "$log" | grep -E '^zqhost [a-z]+: ' | grep -vE '^zqhost [a-z]+: (warning|note): ' |
        tail -n 1
}

echo "zqhost-farm: chunk $index, frames $from-$to: job $job on $node, run $((${SLURM_RESTART_COUNT:-0} + 1)), $(date '+%Y-%m-%d %H:%M:%S')"
attempt=0
while :; do
    attempt=$((attempt + 1))
    echo "zqhost-farm: chunk $index, frames $from-$to, attempt $attempt on $node:"
    printf ' %q' "${command[@]}"
    echo
    start=$(stat -c %s "$log")
    if [ "$movie" = yes ] && ! cd "$segment_folder"; then
        code=1
    else
        "${command[@]}"
        code=$?
    fi
    echo "zqhost-farm: chunk $index, attempt $attempt: exit $code"
    if [ "$stopped" = yes ] || [ "$code" -ne 1 ] || [ "$attempt" -gt "$retries" ]; then break; fi
    echo "zqhost-farm: a file error: running the chunk again in $retry_delay s"
    sleep "$retry_delay" &
    wait $!
    if [ "$stopped" = yes ]; then
        code=143
        break
    fi
done

{
    echo "exit=$code attempts=$attempt frames=$from-$to job=$job node=$node"
    if [ "$code" -ne 0 ]; then zqhost_line "$start"; fi
} >"$status_file.$$" && mv -f "$status_file.$$" "$status_file"
exit "$code"
