#!/usr/bin/env bash
# FFV1 as archives keep it (version 3, every frame a key frame, slice CRCs,
# a slice for each codec thread): the same 704x576 frames of the virtual card
# encoded into AVI by ours (VideoEncoder + AviWriter), by ffmpeg with the
# same options, and by ffmpeg with the earlier setting (a key frame a
# second), in alternating triples. CPU per frame (user +
# system, every thread) and file size, medians with min and max; the floor
# beside: reading the frames alone. ffmpeg converts each frame on one thread
# as ours does (-filter_threads 1), and decodes our file to the pictures of
# its own.
# usage: bench/codecs/run_ffv1_archive.sh   (BENCH_QUICK=1: 10 s of frames, 3 rounds)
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
seconds=$([ -n "$quick" ] && echo 10 || echo 40)
rounds=$([ -n "$quick" ] && echo 3 || echo 7)

"$cli" record "$work/source.avi" --seconds "$seconds" --size ${w}x${h} --standard pal --audio none >/dev/null
ffmpeg -v error -nostdin -i "$work/source.avi" -map 0:v -f rawvideo -pix_fmt bgr24 -y "$work/frames.raw"
# Ours reads the same pictures as the bottom-up DIBs a capture pin delivers,
# each frame in one read() as ffmpeg reads its own.
ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -i "$work/frames.raw" -vf vflip \
  -f rawvideo -pix_fmt bgr24 -y "$work/dibs.raw"
rm -f "$work/source.avi"
cat "$work/frames.raw" "$work/dibs.raw" >/dev/null

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
floor=$("$bench" read "$work/dibs.raw" $w $h)
nframes=$(field frames "$floor")
floor_ms=$(awk -v c="$(field cpu "$floor")" -v n="$nframes" 'BEGIN { printf "%.3f", c * 1000 / n }')

args=$("$bench" args ffv1 $fps)
earlier=$(sed -E 's/-g [0-9]+/-g 25/' <<<"$args")
# CPU ms per frame of an ffmpeg run with `$1` as its codec options; its
# file is $work/$2.avi.
peer() {
  local line
  # shellcheck disable=SC2086
  line=$(ffmpeg -nostdin -benchmark -filter_threads 1 -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -r $fps -i "$work/frames.raw" \
    $1 -f avi -y "$work/$2.avi" 2>&1 | grep 'bench: utime')
  ffmpeg_cpu_ms "$nframes" <<<"$line"
}
ours_cpu=() peer_cpu=() earlier_cpu=() cpu_ratio=() size_ratio=() earlier_size_ratio=()
for ((i = 0; i < rounds; i++)); do
  out=$("$bench" encode ffv1 "$work/dibs.raw" $w $h $fps "$work/ours.avi")
  oc=$(awk -v c="$(field cpu "$out")" -v n="$(field frames "$out")" 'BEGIN { print c * 1000 / n }')
  os=$(field bytes "$out")
  pc=$(peer "$args" peer)
  ps=$(stat -c %s "$work/peer.avi")
  ec=$(peer "$earlier" earlier)
  es=$(stat -c %s "$work/earlier.avi")
  ours_cpu+=("$oc") peer_cpu+=("$pc") earlier_cpu+=("$ec")
  cpu_ratio+=("$(awk -v a="$oc" -v b="$pc" 'BEGIN { print a / b }')")
  size_ratio+=("$(awk -v a="$os" -v b="$ps" 'BEGIN { print a / b }')")
  earlier_size_ratio+=("$(awk -v a="$os" -v b="$es" 'BEGIN { print a / b }')")
done
echo "== ffv1 archival ($args), $nframes frames of ${w}x${h}, $rounds rounds"
echo "  cpu ms/frame: ours $(report spread "${ours_cpu[@]}"), ffmpeg same options $(report spread "${peer_cpu[@]}"), ffmpeg earlier setting ($earlier) $(report spread "${earlier_cpu[@]}"); floor $floor_ms"
echo "  bytes/frame: ours $(awk -v b="$os" -v n="$nframes" 'BEGIN { printf "%.0f", b / n }'), ffmpeg same $(awk -v b="$ps" -v n="$nframes" 'BEGIN { printf "%.0f", b / n }'), earlier setting $(awk -v b="$es" -v n="$nframes" 'BEGIN { printf "%.0f", b / n }')"
report row "ffv1 archival cpu" "ours/ffmpeg (cpu)" "read $floor_ms ms/frame" "${cpu_ratio[@]}"
report row "ffv1 archival size" "ours/ffmpeg (bytes)" "-" "${size_ratio[@]}"
report row "ffv1 archival size" "ours/earlier setting (bytes)" "-" "${earlier_size_ratio[@]}"
r=$(report spread "${cpu_ratio[@]}")
report target "$(meets "$r" "<=" 1.0)" "ffv1 archival: CPU per frame at most ffmpeg's with the same options ($r)"
r=$(report spread "${size_ratio[@]}")
report target "$(within "$r" 0.99 1.01)" "ffv1 archival: file size within 1% of ffmpeg's with the same options ($r)"
report target "$(same_pictures "$work/ours.avi" "$work/peer.avi")" \
  "ffv1 archival: ffmpeg decodes our file to the same $nframes pictures as its own"
