#!/bin/sh
# Capture throughput of run_step next to `cat` through a pipe, kill lateness and
# waiting cost. Needs a configured release build in build/ (make build); the
# program is its CMake target capture_bench, outside `all`.
# Usage: bench/capture.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
cmake --build "$build" --target capture_bench >/dev/null
exec "$build/capture_bench"
