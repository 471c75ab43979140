#!/usr/bin/env bash
# The capture library on the virtual card under a private Xvfb, each figure
# beside a peer measured in the same run:
#  - ZORV_Init to the first frame on screen (352x288, PAL) against ffmpeg's
#    start-up producing one lavfi testsrc frame into a null output;
#  - ZORV_Close while previewing against one frame interval plus the join of
#    the preview's threads, and the thread count across the cycles;
#  - CPU per frame of the preview path into a 704x576 window against a memcpy
#    of the frame.
# usage: bench/library/run.sh [BUILD_DIR]
#   environment: CYCLES (default 20), CPU_SECONDS (default 3),
#   PEER_RUNS (default CYCLES)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZORV_BUILD_DIR:-$top/build}}
cycles=${CYCLES:-20}
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
ninja -C "$build" library_bench >/dev/null
exec "$build/bin/library_bench" "$cycles" "${CPU_SECONDS:-3}" "${PEER_RUNS:-$cycles}"
