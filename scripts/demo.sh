#!/usr/bin/env bash
# Keys built-in frames through the built module. Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build/native}
exec "$build/bin/zqhost" demo --out demo
