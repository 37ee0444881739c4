#!/usr/bin/env bash
# Runs the module's whole life (load, setup, parameter setup, renders, teardown, unload) CYCLES
# times under valgrind's memcheck and requires zero errors and zero bytes lost.
#   scripts/valgrind-cycle.sh CYCLE_PROGRAM MODULE [CYCLES]
# CYCLE_PROGRAM is the build's reliability_lifecycle_cycle. Prints one summary line with the
# figures; the full valgrind log is kept beside the program as valgrind-cycle.log.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: valgrind-cycle.sh CYCLE_PROGRAM MODULE [CYCLES]" >&2
  exit 2
fi
program=$1
module=$2
cycles=${3:-20}
if ! command -v valgrind >/dev/null; then
  echo "valgrind-cycle: valgrind is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
log="$(dirname "$program")/valgrind-cycle.log"
status=0
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --num-callers=30 \
  --log-file="$log" "$program" "$module" "$cycles" || status=$?

errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tail -1 | tr -d ,)
lost=0
for kind in "definitely lost" "indirectly lost" "possibly lost"; do
  bytes=$(sed -n "s/.*$kind: \([0-9,]*\) bytes.*/\1/p" "$log" | tail -1 | tr -d ,)
  lost=$((lost + ${bytes:-0}))
done
echo "valgrind-cycle: $cycles cycles, ${errors:-unknown} errors, $lost bytes lost (log: $log)"
if [ "$status" -ne 0 ] || [ "${errors:-1}" -ne 0 ] || [ "$lost" -ne 0 ]; then
  echo "valgrind-cycle: memcheck is not clean (exit status $status); see $log" >&2
  exit 1
fi
