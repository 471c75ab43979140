#!/usr/bin/env bash
# Pixel kernels against libswscale in the same process on the same frames:
# alternating trials (time ratio ours / swscale, median, min, max) and every
# output compared with swscale's within a stated tolerance; then ours at each
# instruction-set level and the virtual picture's drawing cost per frame.
#   bench/convert/run.sh [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_build convert_bench
exec "$build/bench/convert_bench" --rounds "${1:-$([ -n "$quick" ] && echo 10 || echo 25)}"
