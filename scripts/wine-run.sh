#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the given prefix:
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# CTest uses this as the emulator for every Windows program, with a prefix inside the build
# folder, so that builds never share or disturb a user's own Wine setup.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
export WINEPREFIX=$(realpath -m "$1")
shift
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: nothing here needs them, and they would try to reach the network.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
exec wine "$@"
