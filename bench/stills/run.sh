#!/usr/bin/env bash
# A still from request to file written (ZORV_CaptureSequence, 24 bits) over
# 50 grabs at 352x288 and 25 fps from the virtual card, against two frame
# intervals plus the time of writing the same bytes, measured in the same run
# by a plain and a synced write and by dd.
#   bench/stills/run.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
work=${2:-$(mktemp -d)}
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
ninja -C "$build" still_bench >/dev/null
mkdir -p "$work/c"
chmod 700 "$work" "$work/c"
trap 'rm -rf "$work"' EXIT
# No display: the renderer consumes frames into its null window, so the
# figures do not depend on an X server.
export -n DISPLAY
bytes=$((352 * 288 * 3 + 54))
dd_ms=()
for i in $(seq 1 11); do
  t0=$(date +%s%N)
  dd if=/dev/zero of="$work/dd.bmp" bs=$bytes count=1 conv=fsync status=none
  t1=$(date +%s%N)
  dd_ms+=($(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'))
done
dd_median=$(printf '%s\n' "${dd_ms[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
ZORV_DRIVE_C="$work/c" "$build/bin/still_bench" "$work" 50 "$dd_median"
