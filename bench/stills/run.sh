#!/usr/bin/env bash
# Stills at 704x576, request to file written, wall time:
#  1. cold, process against process in alternating pairs: `zorvcap-cli
#     still` (start, the card's first frame, a 24-bit BMP, exit) against
#     ImageMagick's convert drawing a gradient of the same size into a 24-bit
#     BMP; both files are checked to be 704x576 bgr24 BMPs of the same size.
#  2. warm, inside a running preview: still_bench, each grab against one
#     frame interval (the longest wait for the next frame) plus a plain write
#     of the same bytes.
#   bench/stills/run.sh [WORK_DIR]   (environment: RUNS, GRABS)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=${1:-$(mktemp -d)}
runs=${RUNS:-$([ -n "$quick" ] && echo 5 || echo 15)}
grabs=${GRABS:-$([ -n "$quick" ] && echo 15 || echo 50)}
w=704 h=576
bench_build still_bench zorvcap-cli
mkdir -p "$work/c"
chmod 700 "$work" "$work/c"
trap 'rm -rf "$work"' EXIT
# The virtual card, no display (the renderer consumes frames into its null
# window), the drive-letter folder inside the work folder.
export ZORV_VIDEO_DEVICES="" ZORV_DRIVE_C="$work/c"
export -n DISPLAY
# ImageMagick itself, not a wrapper of the name.
im=$(command -v convert-im6.q16 || command -v magick || command -v convert)
ours=() peer=() ratios=()
still_ours() { report time "$build/bin/zorvcap-cli" still "$work/ours.bmp" --size ${w}x${h} --standard pal --device virtual -y; }
still_im() { report time "$im" -size ${w}x${h} gradient:navy-orange -type TrueColor BMP3:"$work/im.bmp"; }
still_ours > /dev/null; still_im > /dev/null  # binaries and libraries into the page cache
for i in $(seq "$runs"); do
  rm -f "$work/ours.bmp" "$work/im.bmp"
  if [ $((i % 2)) = 1 ]; then a=$(still_ours); b=$(still_im); else b=$(still_im); a=$(still_ours); fi
  ours+=("${a%% *}") peer+=("${b%% *}") ratios+=("${a%% *}/${b%% *}")
done
echo "== still ${w}x${h}, cold process, request to file: ours $(report spread "${ours[@]}") ms," \
  "$(basename "$im") $(report spread "${peer[@]}") ms, $runs pairs"
report row "still ${w}x${h} cold request-to-file" "ours/convert (wall)" "the first frame one interval (40 ms) after the graph runs + the write" \
  "${ratios[@]}"
r=$(report spread "${ratios[@]}")
report target "$(meets "$r" "<=" 1)" \
  "still latency ${w}x${h} <= convert's (cold process, wall): $r"
# The same job on both sides: a 24-bit bitmap of the same size.
probe() { ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 "$1"; stat -c %s "$1"; }
[ "$(probe "$work/ours.bmp")" = "$(probe "$work/im.bmp")" ] ||
  report note "stills: our BMP and convert's differ in format: $(probe "$work/ours.bmp" | tr '\n' ' ') vs $(probe "$work/im.bmp" | tr '\n' ' ')"

"$build/bin/still_bench" "$work" "$grabs" $w $h
