#!/usr/bin/env bash
# Video compressors, measured beside ffmpeg in the same run:
#  1. Per codec (ffv1, mjpeg, h264): the same 704x576 frames of the virtual
#     card encoded into AVI by ours (VideoEncoder + AviWriter) and by ffmpeg
#     with the same codec settings, in PAIRS alternating pairs: CPU per frame
#     (user + system, every thread) and file size, medians with min and max,
#     and their ratios (targets: CPU <= 1.1, size within 5%). The floor
#     beside: reading the frames alone.
#  2. Real recordings through zorvcap-cli for SECONDS: 704x576 with CD audio
#     in each codec, and H.264 at 1280x720: frames dropped (target 0).
# usage: bench/codecs/run.sh [BUILD_DIR] [WORK_DIR]
#   environment: SECONDS_REC (default 600, the full run; e.g. 20 for a short
#   one), PAIRS (default 5), CODECS (default "ffv1 mjpeg h264")
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZORV_BUILD_DIR:-$top/build}}
work=${2:-$build/bench-codecs}
seconds=${SECONDS_REC:-600}
pairs=${PAIRS:-5}
codecs=${CODECS:-ffv1 mjpeg h264}
bench=$build/bin/codecs_bench
cli=$build/bin/zorvcap-cli
for tool in "$bench" "$cli"; do
  [ -x "$tool" ] || { echo "build it first: ninja -C $build codecs_bench zorvcap-cli" >&2; exit 2; }
done
mkdir -p "$work"
trap 'rm -f "$work"/*.avi "$work"/frames.raw' EXIT
export ZORV_VIDEO_DEVICES="" ZORV_DRIVE_C="$work"
unset DISPLAY
w=704 h=576 fps=25
# The frames both sides encode: the virtual card's picture, as many seconds
# as the recordings (at most 60: the page cache holds them).
frame_seconds=$((seconds < 60 ? seconds : 60))

# "median min max" of the numbers on stdin.
stats() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'; }
field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
# Empty chunks of the video stream: frames the card, compressor or writer dropped.
dropped() {
  local chunks written
  chunks=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$1")
  written=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" | awk '$1 > 0 { n++ } END { print n + 0 }')
  echo "$chunks chunks, $((chunks - written)) dropped"
}

echo "== frames: ${w}x${h} at $fps fps, ${frame_seconds} s of the virtual card"
"$cli" record "$work/source.avi" --seconds "$frame_seconds" --size ${w}x${h} --standard pal --audio none >/dev/null
ffmpeg -v error -nostdin -i "$work/source.avi" -map 0:v -f rawvideo -pix_fmt bgr24 -y "$work/frames.raw"
cat "$work/frames.raw" >/dev/null
floor=$("$bench" read "$work/frames.raw" $w $h)
nframes=$(field frames "$floor")
echo "floor (reading the frames): $(awk -v c="$(field cpu "$floor")" -v n="$nframes" 'BEGIN { printf "%.3f", c * 1000 / n }') ms/frame"

for codec in $codecs; do
  args=$("$bench" args "$codec" $fps)
  ours_cpu=() ours_size=() peer_cpu=() peer_size=()
  for ((i = 0; i < pairs; i++)); do
    out=$("$bench" encode "$codec" "$work/frames.raw" $w $h $fps "$work/ours.avi")
    ours_cpu+=("$(awk -v c="$(field cpu "$out")" -v n="$(field frames "$out")" 'BEGIN { print c * 1000 / n }')")
    ours_size+=("$(field bytes "$out")")
    # shellcheck disable=SC2086
    bench_line=$(ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -r $fps -i "$work/frames.raw" \
      $args -f avi -y "$work/peer.avi" 2>&1 | grep 'bench: utime')
    peer_cpu+=("$(awk -v n="$nframes" '{ for (i = 1; i <= NF; i++) { if ($i ~ /^utime=/) u = substr($i, 7); if ($i ~ /^stime=/) s = substr($i, 7) } } END { sub("s", "", u); sub("s", "", s); print (u + s) * 1000 / n }' <<<"$bench_line")")
    peer_size+=("$(stat -c %s "$work/peer.avi")")
  done
  read -r oc ocmin ocmax < <(printf '%s\n' "${ours_cpu[@]}" | stats)
  read -r pc pcmin pcmax < <(printf '%s\n' "${peer_cpu[@]}" | stats)
  read -r os _ _ < <(printf '%s\n' "${ours_size[@]}" | stats)
  read -r ps _ _ < <(printf '%s\n' "${peer_size[@]}" | stats)
  echo "== $codec ($args), $nframes frames, $pairs pairs"
  echo "  cpu ms/frame: ours $oc (min $ocmin, max $ocmax), ffmpeg $pc (min $pcmin, max $pcmax), ratio $(awk -v a="$oc" -v b="$pc" 'BEGIN { printf "%.2f", a / b }') (target <= 1.10)"
  echo "  file bytes:   ours ${os%.*}, ffmpeg ${ps%.*}, ratio $(awk -v a="$os" -v b="$ps" 'BEGIN { printf "%.3f", a / b }') (target 0.95 to 1.05)"
done

echo "== recordings through zorvcap-cli, ${seconds} s each (target: 0 dropped)"
for codec in $codecs; do
  "$cli" record "$work/rec-$codec.avi" --seconds "$seconds" --size ${w}x${h} --standard pal --codec "$codec" >/dev/null
  echo "  $codec ${w}x${h} + CD audio: $(dropped "$work/rec-$codec.avi")"
done
"$cli" record "$work/rec-h264-720p.avi" --seconds "$seconds" --size 1280x720 --standard pal --codec h264 >/dev/null
echo "  h264 1280x720 + CD audio: $(dropped "$work/rec-h264-720p.avi")"
