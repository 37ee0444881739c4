#!/usr/bin/env bash
# Keys the demo's built-in frames through the built module and writes them into demo/, printing
# where they are. Usage: scripts/demo.sh BUILD_DIR   (make demo runs it with build/native)
set -euo pipefail
build=${1:-build/native}
zqhost="$build/bin/zqhost"
if [ ! -x "$zqhost" ]; then
  echo "demo: no zqhost in $build/bin; build first (make native)" >&2
  exit 1
fi
exec "$zqhost" demo --out demo
