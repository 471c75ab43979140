#!/usr/bin/env bash
# CPU per captured frame at 720x576 from vivid: our V4L2 device layer beside
# `ffmpeg -f v4l2 ... -f null -`, in the same VM run (tests/vm/run-vm.sh).
# Prints per-frame CPU times over alternating rounds and the ratio ours /
# ffmpeg (median, min, max; below 1 means we use less CPU per frame).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
ninja -C "$build" v4l2_bench >/dev/null
"$top/tests/vm/run-vm.sh" "$build" "$build/bench/v4l2_bench" "${@}"
