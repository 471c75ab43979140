#!/usr/bin/env bash
# The renderer's deinterlacer against libavfilter's bwdif and yadif on the
# same 704x576 interlaced frames of the virtual card, in alternating rounds;
# CPU time per frame (median, min, max), the memcpy of a frame beside as the
# floor, and each method's picture against the progressive truth.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
bin=$build/bench/deinterlace_bench
[ -x "$bin" ] || ninja -C "$build" deinterlace_bench >/dev/null
"$bin" "$@"
