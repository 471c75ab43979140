#!/usr/bin/env bash
# Video compressors, measured beside ffmpeg in the same run:
#  1. Per codec (ffv1, mjpeg, h264): the same 704x576 frames of the virtual
#     card encoded into AVI by ours (VideoEncoder + AviWriter) and by ffmpeg
#     with the same codec settings, in PAIRS alternating pairs: CPU per frame
#     (user + system, every thread) and file size, medians with min and max,
#     and their ratios (targets: CPU <= 1.0, size within 5%). The floor
#     beside: reading the frames alone. Both sides do the same work: the
#     same pictures in the same format (ffmpeg's top-down, ours the
#     bottom-up DIBs a card delivers), a frame a read(), each is converted
#     on one thread (ffmpeg's -filter_threads 1; its default splits the
#     conversion over every core, which also rounds chroma differently) and
#     encoded with the same codec options and threads. The outputs are
#     checked: ffmpeg decodes our file to exactly the pictures of its own.
#  2. Real recordings through zorvcap-cli for SECONDS_REC: 704x576 with CD
#     audio in each codec, and H.264 at 1280x720: frames dropped (target 0).
# usage: bench/codecs/run.sh
#   environment: BENCH_QUICK=1 (10 s of frames, 5 pairs, 10 s recordings),
#   SECONDS_REC (recordings; default 600), PAIRS (default 9), CODECS
#   (default "ffv1 mjpeg h264")
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_build codecs_bench zorvcap-cli
bench=$build/bin/codecs_bench
cli=$build/bin/zorvcap-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORV_VIDEO_DEVICES="" ZORV_DRIVE_C="$work"
unset DISPLAY
w=704 h=576 fps=25
seconds=${SECONDS_REC:-$([ -n "$quick" ] && echo 10 || echo 600)}
pairs=${PAIRS:-$([ -n "$quick" ] && echo 5 || echo 9)}
codecs=${CODECS:-ffv1 mjpeg h264}
# The frames both sides encode: the virtual card's picture, 10 s (quick) or
# 60 s (the page cache holds them).
frame_seconds=$([ -n "$quick" ] && echo 10 || echo 60)

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
# Empty chunks of the video stream: frames the card, compressor or writer dropped.
dropped() {
  local chunks written
  chunks=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$1")
  written=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" | awk '$1 > 0 { n++ } END { print n + 0 }')
  echo $((chunks - written))
}
# The hash of every decoded picture of a file, in order.

echo "== frames: ${w}x${h} at $fps fps, ${frame_seconds} s of the virtual card"
"$cli" record "$work/source.avi" --seconds "$frame_seconds" --size ${w}x${h} --standard pal --audio none >/dev/null
ffmpeg -v error -nostdin -i "$work/source.avi" -map 0:v -f rawvideo -pix_fmt bgr24 -y "$work/frames.raw"
# Ours reads the same pictures as the bottom-up DIBs a capture pin delivers,
# each frame in one read() as ffmpeg reads its own.
ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -i "$work/frames.raw" -vf vflip \
  -f rawvideo -pix_fmt bgr24 -y "$work/dibs.raw"
rm -f "$work/source.avi"
cat "$work/frames.raw" "$work/dibs.raw" >/dev/null
floor=$("$bench" read "$work/dibs.raw" $w $h)
nframes=$(field frames "$floor")
floor_ms=$(awk -v c="$(field cpu "$floor")" -v n="$nframes" 'BEGIN { printf "%.3f", c * 1000 / n }')
echo "floor (reading the frames): $floor_ms ms/frame"

for codec in $codecs; do
  args=$("$bench" args "$codec" $fps)
  ours_cpu=() peer_cpu=() cpu_ratio=() size_ratio=()
  for ((i = 0; i < pairs; i++)); do
    out=$("$bench" encode "$codec" "$work/dibs.raw" $w $h $fps "$work/ours.avi")
    oc=$(awk -v c="$(field cpu "$out")" -v n="$(field frames "$out")" 'BEGIN { print c * 1000 / n }')
    # shellcheck disable=SC2086
    line=$(ffmpeg -nostdin -benchmark -filter_threads 1 -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -r $fps \
      -i "$work/frames.raw" $args -f avi -y "$work/peer.avi" 2>&1 | grep 'bench: utime')
    pc=$(ffmpeg_cpu_ms "$nframes" <<<"$line")
    ours_cpu+=("$oc") peer_cpu+=("$pc") cpu_ratio+=("$oc/$pc")
    size_ratio+=("$(field bytes "$out")/$(stat -c %s "$work/peer.avi")")
  done
  echo "== $codec ($args), $nframes frames, $pairs pairs"
  echo "  cpu ms/frame: ours $(report spread "${ours_cpu[@]}"), ffmpeg $(report spread "${peer_cpu[@]}"); floor $floor_ms"
  report row "$codec cpu" "ours/ffmpeg (cpu)" "read $floor_ms ms/frame" "${cpu_ratio[@]}"
  report row "$codec size" "ours/ffmpeg (bytes)" "-" "${size_ratio[@]}"
  r=$(report spread "${cpu_ratio[@]}")
  report target "$(meets "$r" "<=" 1.0)" "$codec: CPU per frame at most ffmpeg's with the same settings ($r)"
  r=$(report spread "${size_ratio[@]}")
  report target "$(within "$r" 0.95 1.05)" "$codec: file size within 5% of ffmpeg's ($r)"
  report target "$(same_pictures "$work/ours.avi" "$work/peer.avi")" \
    "$codec: ffmpeg decodes our file to the same $nframes pictures as its own"
done

echo "== recordings through zorvcap-cli, ${seconds} s each (target: 0 dropped)"
for codec in $codecs; do
  "$cli" record "$work/rec-$codec.avi" --seconds "$seconds" --size ${w}x${h} --standard pal --codec "$codec" >/dev/null
  n=$(dropped "$work/rec-$codec.avi")
  report target "$([ "$n" = 0 ] && echo pass || echo fail)" "$codec ${w}x${h} + CD audio, ${seconds} s: $n frames dropped"
  rm -f "$work/rec-$codec.avi"
done
if [[ " $codecs " == *" h264 "* ]]; then
  "$cli" record "$work/rec-h264-720p.avi" --seconds "$seconds" --size 1280x720 --standard pal --codec h264 >/dev/null
  n=$(dropped "$work/rec-h264-720p.avi")
  report target "$([ "$n" = 0 ] && echo pass || echo fail)" "h264 1280x720 + CD audio, ${seconds} s: $n frames dropped"
fi
