#!/usr/bin/env bash
# Stills at 704x576, request to file written, wall time:
#  1. cold, process against process in alternating pairs: `zorvcap-cli
#     still` (start, the card's first frame, a 24-bit BMP, exit) against
#     ImageMagick's convert drawing a gradient of the same size into a 24-bit
#     BMP; both files are checked to be 704x576 bgr24 BMPs of the same size.
#     Ours is broken down by `still --times` (steady-clock stamps) between
#     the spawn and the reap: the wait for the first frame is the device's
#     own, from the stream's start to the end time stamp of its first frame;
#     everything else is ours and has its own target.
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
ours=() peer=() ratios=() rest=() idle=()
phases="start cli graph wait write close exit"
declare -A phase
still_ours() {
  report stamped "$work/ours.out" "$build/bin/zorvcap-cli" still "$work/ours.bmp" --size ${w}x${h} --standard pal \
    --device virtual -y --times
}
# One run's phases (ms) from its stamps: "START CLI GRAPH WAIT WRITE CLOSE EXIT".
breakdown() {
  local stamps
  stamps=$(sed -n 's/^still times (steady clock, ms): //p' "$work/ours.out")
  [ -n "$stamps" ] || { echo "stills: no times from zorvcap-cli: $(cat "$work/ours.out")" >&2; return 1; }
  awk -v spawn="$3" -v reaped="$4" -v s="$stamps" 'BEGIN {
    n = split(s, f, " "); for (i = 1; i < n; i += 2) t[f[i]] = f[i + 1]
    printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", t["main"] - spawn, t["open"] - t["main"],
      t["stream"] - t["open"], t["frame"] - t["stream"], t["written"] - t["frame"], t["closed"] - t["written"],
      reaped - t["closed"] }'
}
still_im() { report time "$im" -size ${w}x${h} gradient:navy-orange -type TrueColor BMP3:"$work/im.bmp"; }
still_ours > /dev/null; still_im > /dev/null  # binaries and libraries into the page cache
for i in $(seq "$runs"); do
  rm -f "$work/ours.bmp" "$work/im.bmp"
  if [ $((i % 2)) = 1 ]; then a=$(still_ours); b=$(still_im); else b=$(still_im); a=$(still_ours); fi
  # shellcheck disable=SC2086
  read -r -a p <<<"$(breakdown $a)"
  k=0
  for name in $phases; do phase[$name]+=" ${p[$k]}"; k=$((k + 1)); done
  ours+=("${a%% *}") peer+=("${b%% *}") ratios+=("${a%% *}/${b%% *}")
  rest+=("$(awk -v a="${a%% *}" -v w="${p[3]}" 'BEGIN { printf "%.3f", a - w }')")
  # What spawning and reaping a process costs here at all.
  idle+=("$(report time /bin/true | cut -d' ' -f1)")
done
echo "== still ${w}x${h}, cold process, request to file: ours $(report spread "${ours[@]}") ms," \
  "$(basename "$im") $(report spread "${peer[@]}") ms, $runs pairs"
echo "   ours, step by step (ms, median [min..max]):"
for name in $phases; do
  case $name in
    start) what="process start, dynamic loading (spawn to main)" ;;
    cli) what="options, device check, output checks" ;;
    graph) what="library start, graph build and negotiation, to the stream's start (1 ms after its run)" ;;
    wait) what="the card's first frame (its own time stamps: stream start to frame end)" ;;
    write) what="from the frame's end: its way to the grab, and the file writes" ;;
    close) what="library close" ;;
    exit) what="the rest and process exit (to the reap)" ;;
  esac
  # shellcheck disable=SC2086
  printf '   %-9s %-26s %s\n' "$name" "$(report spread ${phase[$name]})" "$what"
done
echo "   all but the first frame's wait: $(report spread "${rest[@]}") ms;" \
  "a process that does nothing (/bin/true, spawn to reap): $(report spread "${idle[@]}") ms"
report row "still ${w}x${h} cold request-to-file" "ours/convert (wall)" \
  "the card's first frame $(report spread ${phase[wait]}) ms of ours" "${ratios[@]}"
r=$(report spread "${ratios[@]}")
report target "$(meets "$r" "<=" 1.2)" \
  "still latency ${w}x${h} <= 1.2x convert's (cold process, wall): $r"
r=$(report spread "${rest[@]}")
report target "$(meets "$r" "<=" 15)" \
  "still ${w}x${h}, all but the wait for the first frame <= 15 ms (cold process, wall): $r ms"
# The same job on both sides: a 24-bit bitmap of the same size.
probe() { ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 "$1"; stat -c %s "$1"; }
[ "$(probe "$work/ours.bmp")" = "$(probe "$work/im.bmp")" ] ||
  report note "stills: our BMP and convert's differ in format: $(probe "$work/ours.bmp" | tr '\n' ' ') vs $(probe "$work/im.bmp" | tr '\n' ' ')"

"$build/bin/still_bench" "$work" "$grabs" $w $h
