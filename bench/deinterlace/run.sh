#!/usr/bin/env bash
# The renderer's deinterlacer against libavfilter's bwdif and yadif on the
# same 704x576 interlaced frames of the virtual card, in rotated rounds: CPU
# time per frame (median, min, max) beside the memcpy of a frame, each
# method's picture against the progressive truth, and the 3 ms budget.
#   bench/deinterlace/run.sh [--rounds N]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_build deinterlace_bench
exec "$build/bench/deinterlace_bench" "$@"
