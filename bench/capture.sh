#!/bin/sh
# Capture throughput of run_step next to `cat` through a pipe, kill lateness and
# waiting cost. Needs a release build in build/ (cmake -S . -B build && cmake --build build).
# Usage: bench/capture.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
out=$build/capture_bench
g++ -std=c++2b -O2 -Wall -Wextra -Wpedantic -DSPDLOG_HEADER_ONLY -DSPDLOG_FMT_EXTERNAL \
  -DFMT_HEADER_ONLY -I"$repo/src" "$here/capture_bench.cpp" "$build/libpondrik_core.a" \
  -pthread -o "$out"
exec "$out"
