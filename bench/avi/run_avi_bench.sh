#!/usr/bin/env bash
# AVI writer against its peers, in one run and one folder:
#  1. muxing throughput (704x576 RGB24 + CD audio, unthrottled) against dd
#     writing the same number of bytes; page cache and synced to disk;
#  2. CPU time per frame against ffmpeg muxing the same raw frames into AVI
#     (-c:v rawvideo -c:a pcm_s16le).
# usage: bench/avi/run_avi_bench.sh [BUILD_DIR] [WORK_DIR] [FRAMES]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
work=${2:-$build/bench-avi}
frames=${3:-1000}
bench=$build/bin/avi_bench
[ -x "$bench" ] || { echo "build avi_bench first (ninja -C $build avi_bench)" >&2; exit 2; }
mkdir -p "$work"
trap 'rm -f "$work"/dd.tmp "$work"/frames.raw "$work"/audio.raw "$work"/ffmpeg.avi "$work"/ours.avi' EXIT
w=704 h=576 runs=${RUNS:-9}

now() { date +%s.%N; }
best() { sort -g | head -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The machine is shared, so the writer and dd run in alternating pairs after
# a warm-up; each pair gives a ratio of rates, and the median and the best
# pair are reported.
run_dd() {  # sets d: dd's seconds for $mib MiB
  local t0 t1
  t0=$(now)
  dd if=/dev/zero of="$work/dd.tmp" bs=1M count=$mib $flag status=none
  t1=$(now)
  rm -f "$work/dd.tmp"
  d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
}

echo "== throughput: $frames frames ${w}x${h} RGB24 + CD audio, $runs pairs, $work"
for sync in nosync sync; do
  flag=""; [ $sync = sync ] && flag="conv=fdatasync"
  "$bench" throughput "$work" $w $h 50 $sync > /dev/null  # warm-up
  ratios=() ours=() theirs=()
  for i in $(seq $runs); do
    # Which one goes first alternates, so neither always inherits the
    # other's dirty pages.
    [ $((i % 2)) = 0 ] && [ -n "${mib:-}" ] && run_dd
    out=$("$bench" throughput "$work" $w $h "$frames" $sync)
    bytes=$(sed -E 's/.*bytes=([0-9]+).*/\1/' <<<"$out")
    o=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$out")
    mib=$(( (bytes + 1048575) / 1048576 ))
    [ $((i % 2)) = 1 ] && run_dd
    # Rates: the writer's over its file's bytes, dd's over its whole MiB.
    o_rate=$(awk -v b="$bytes" -v s="$o" 'BEGIN { print b / s / 1048576 }')
    d_rate=$(awk -v b="$mib" -v s="$d" 'BEGIN { print b / s }')
    ours+=("$o_rate") theirs+=("$d_rate") ratios+=("$(ratio "$o_rate" "$d_rate")")
  done
  echo "$sync: avi writer median $(printf '%s\n' "${ours[@]}" | median | xargs printf '%.0f') MiB/s," \
    "dd median $(printf '%s\n' "${theirs[@]}" | median | xargs printf '%.0f') MiB/s;" \
    "ratio per pair: ${ratios[*]}; median $(printf '%s\n' "${ratios[@]}" | median)," \
    "best $(printf '%s\n' "${ratios[@]}" | sort -gr | head -n 1) (target >= 0.80)"
done

cpu_frames=500
echo "== CPU per frame: $cpu_frames frames ${w}x${h} bgr24 + CD audio from raw files"
ffmpeg -v error -nostdin -f lavfi -i "testsrc=size=${w}x${h}:rate=25" -frames:v $cpu_frames \
  -pix_fmt bgr24 -f rawvideo -y "$work/frames.raw"
ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100" -t $((cpu_frames / 25)) \
  -ac 2 -f s16le -y "$work/audio.raw"
cat "$work/frames.raw" "$work/audio.raw" > /dev/null  # both in the page cache
ours=() theirs=()
for _ in $(seq $runs); do
  out=$("$bench" mux "$work/frames.raw" "$work/audio.raw" "$work/ours.avi" $w $h)
  ours+=("$(sed -E 's/.*cpu=([0-9.]+).*/\1/' <<<"$out")")
  out=$(ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -r 25 -i "$work/frames.raw" \
    -f s16le -ar 44100 -ac 2 -i "$work/audio.raw" -c:v rawvideo -c:a pcm_s16le -y "$work/ffmpeg.avi" 2>&1 |
    grep 'bench: utime')
  theirs+=("$(awk '{ for (i = 1; i <= NF; i++) { if ($i ~ /^utime=/) u = substr($i, 7); if ($i ~ /^stime=/) s = substr($i, 7) } } END { sub("s", "", u); sub("s", "", s); print u + s }' <<<"$out")")
done
o=$(printf '%s\n' "${ours[@]}" | best) t=$(printf '%s\n' "${theirs[@]}" | best)
o_ms=$(awk -v c="$o" -v n=$cpu_frames 'BEGIN { printf "%.3f", c * 1000 / n }')
t_ms=$(awk -v c="$t" -v n=$cpu_frames 'BEGIN { printf "%.3f", c * 1000 / n }')
echo "avi writer ${o_ms} ms/frame, ffmpeg ${t_ms} ms/frame, ratio $(ratio "$o_ms" "$t_ms") (lower is better)"
