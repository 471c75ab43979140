#!/usr/bin/env bash
# Builds and runs the video window benchmark: CPU per Present of a 704x576
# BGR24 frame under Xvfb at depths 24, 16 and 15, beside a memcpy of the
# frame in the same run.   bench/display/run.sh [build-dir] [frames]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
frames=${2:-300}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" display_present_bench >/dev/null
exec "$build/bin/display_present_bench" "$frames"
