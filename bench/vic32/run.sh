#!/usr/bin/env bash
# Builds and runs the libVIC32 resize benchmark against ImageMagick and ffmpeg.
#   bench/vic32/run.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
work=${2:-$(mktemp -d)}
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
ninja -C "$build" vic32_bench >/dev/null
"$build/bin/vic32_bench" "$work"
