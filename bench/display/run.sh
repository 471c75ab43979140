#!/usr/bin/env bash
# Builds and runs the video window benchmark (present_bench.cpp): CPU per
# Present of a 704x576 BGR24 frame under Xvfb against XShmPutImage of a ready
# image (the floor), a memcpy, and ffmpeg showing the same frames through
# SDL2, in rotated rounds; then every screen depth for the record.
#   bench/display/run.sh [FRAMES]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_build display_present_bench
exec "$build/bin/display_present_bench" "${1:-$([ -n "$quick" ] && echo 100 || echo 300)}"
