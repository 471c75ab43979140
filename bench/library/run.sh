#!/usr/bin/env bash
# The capture library on the virtual card under a private Xvfb (see
# library_bench.cpp): cold start process against process beside ffmpeg (SDL2
# window and null output), warm re-initialisation on its own, Close while
# previewing, and CPU per preview frame beside a memcpy of the frame.
# usage: bench/library/run.sh
#   environment: CYCLES (default 20, quick 8), CPU_SECONDS (default 3, quick 1),
#   PEER_RUNS (cold-start rounds, default CYCLES)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cycles=${CYCLES:-$([ -n "$quick" ] && echo 8 || echo 20)}
bench_build library_bench
exec "$build/bin/library_bench" "$cycles" "${CPU_SECONDS:-$([ -n "$quick" ] && echo 1 || echo 3)}" \
  "${PEER_RUNS:-$cycles}"
