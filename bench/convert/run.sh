#!/usr/bin/env bash
# Pixel kernels against swscale, in the same run on the same frames:
#  1. in process: convert_bench times our kernels and libswscale's sws_scale;
#  2. the ffmpeg command line: the time ffmpeg spends converting (a run that
#     converts minus a run that passes the same frames through), per frame.
# Prints per-frame times and ratios (peer time / our time: above 1 means we
# are faster), and the virtual picture's drawing cost per frame.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
bin=$build/bench/convert_bench
if [ ! -x "$bin" ]; then
  ninja -C "$build" convert_bench >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bin" --frames-out "$tmp" | tee "$tmp/ours.txt"
read -r ours_yuv ours_555 < <(awk '/^ours-only/ {print $3, $5}' "$tmp/ours.txt")

loops=49            # 8 frames x 50 = 400 frames per ffmpeg run
frames=$(( 8 * (loops + 1) ))
# rtime of one ffmpeg run, in seconds: best of three.
ff_time() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$(ffmpeg -hide_banner -nostdin -benchmark -stream_loop $loops "$@" -filter_threads 1 -f null - 2>&1 |
        sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -n 1)
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
  done
  echo "$best"
}
yuv_in=(-f rawvideo -pix_fmt yuyv422 -s 704x576 -i "$tmp/yuy2.raw")
bgr_in=(-f rawvideo -pix_fmt bgr24 -s 704x576 -i "$tmp/bgr24.raw")
t_yuv_pass=$(ff_time "${yuv_in[@]}" -pix_fmt yuyv422)
t_yuv_conv=$(ff_time "${yuv_in[@]}" -pix_fmt bgr24)
t_bgr_pass=$(ff_time "${bgr_in[@]}" -pix_fmt bgr24)
t_555_fast=$(ff_time "${bgr_in[@]}" -sws_flags fast_bilinear -pix_fmt rgb555le)
t_555_dith=$(ff_time "${bgr_in[@]}" -pix_fmt rgb555le)

echo "ffmpeg command line, $frames frames each, conversion time = converting run - pass-through run:"
awk -v f="$frames" -v p1="$t_yuv_pass" -v c1="$t_yuv_conv" -v p2="$t_bgr_pass" -v c2="$t_555_fast" \
    -v c3="$t_555_dith" -v oy="$ours_yuv" -v o5="$ours_555" 'BEGIN {
  y = (c1 - p1) * 1000 / f; a = (c2 - p2) * 1000 / f; d = (c3 - p2) * 1000 / f;
  printf "%-34s ours %7.3f ms/frame  %-22s %7.3f ms/frame  peer/ours %5.2fx\n", "YUY2 -> RGB24", oy, "ffmpeg", y, y / oy;
  printf "%-34s ours %7.3f ms/frame  %-22s %7.3f ms/frame  peer/ours %5.2fx\n", "RGB24 -> RGB555", o5, "ffmpeg fast_bilinear", a, a / o5;
  printf "%-34s ours %7.3f ms/frame  %-22s %7.3f ms/frame  peer/ours %5.2fx\n", "RGB24 -> RGB555", o5, "ffmpeg default (dither)", d, d / o5;
}'
