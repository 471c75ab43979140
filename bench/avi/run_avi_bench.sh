#!/usr/bin/env bash
# AVI writer against its peers, in alternating pairs (medians, min, max):
#  1. throughput (704x576 RGB24 + CD audio, unthrottled) against dd writing
#     the same number of bytes; page cache and synced to disk;
#  2. muxing raw frames: CPU per frame against ffmpeg muxing the same raw
#     frames and audio into AVI (-c:v rawvideo -c:a pcm_s16le), each a whole
#     process measured by wait4; start-up (a one-frame job) is given on its
#     own and taken out of the per-frame figure. Both files must decode to
#     the same frames and the same audio.
# usage: bench/avi/run_avi_bench.sh [WORK_DIR]
#   environment: AVI_FRAMES (default 1000, quick 300), RUNS (pairs: 9, quick 3)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=${1:-$build/bench-avi}
frames=${AVI_FRAMES:-$([ -n "$quick" ] && echo 300 || echo 1000)}
runs=${RUNS:-$([ -n "$quick" ] && echo 3 || echo 9)}
bench_build avi_bench
bench=$build/bin/avi_bench
mkdir -p "$work"
trap 'rm -f "$work"/dd.tmp "$work"/frames*.raw "$work"/audio*.raw "$work"/ffmpeg*.avi "$work"/ours*.avi' EXIT
w=704 h=576
field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
calc() { awk "BEGIN { printf \"%.6g\", $1 }"; }

echo "== throughput: $frames frames ${w}x${h} RGB24 + CD audio, $runs pairs, $work"
for sync in nosync sync; do
  flag=""; [ $sync = sync ] && flag="conv=fdatasync"
  # The writer's file size sets dd's byte count.
  out=$("$bench" throughput "$work" $w $h "$frames" $sync)
  mib=$(( ($(field bytes "$out") + 1048575) / 1048576 ))
  ours=() theirs=() ratios=()
  for i in $(seq "$runs"); do
    run_ours() { out=$("$bench" throughput "$work" $w $h "$frames" $sync); }
    run_dd() { d=$(report time dd if=/dev/zero of="$work/dd.tmp" bs=1M count=$mib $flag status=none); rm -f "$work/dd.tmp"; }
    # Which one goes first alternates, so neither always inherits the
    # other's dirty pages.
    if [ $((i % 2)) = 1 ]; then run_ours; run_dd; else run_dd; run_ours; fi
    o_rate=$(calc "$(field bytes "$out") / $(field seconds "$out") / 1048576")
    d_rate=$(calc "$mib / (${d%% *} / 1000)")
    ours+=("$o_rate") theirs+=("$d_rate") ratios+=("$(calc "$o_rate / $d_rate")")
  done
  echo "$sync: avi writer $(report spread "${ours[@]}") MiB/s, dd $(report spread "${theirs[@]}") MiB/s"
  report row "avi throughput $sync" "ours/dd (rate)" "dd $(report spread "${theirs[@]}") MiB/s" "${ratios[@]}"
  r=$(report spread "${ratios[@]}")
  report target "$(meets "$r" ">=" 0.8)" \
    "avi writer throughput ($sync) >= 0.8 of dd's: $r"
done

echo "== muxing: $frames frames ${w}x${h} bgr24 + CD audio from raw files, $runs pairs"
for n in 1 "$frames"; do
  ffmpeg -v error -nostdin -f lavfi -i "testsrc=size=${w}x${h}:rate=25" -frames:v "$n" \
    -pix_fmt bgr24 -f rawvideo -y "$work/frames$n.raw"
  ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$(calc "$n / 25")" \
    -ac 2 -f s16le -y "$work/audio$n.raw"
done
cat "$work"/frames*.raw "$work"/audio*.raw > /dev/null  # all in the page cache
mux_ours() { report time "$bench" mux "$work/frames$1.raw" "$work/audio$1.raw" "$work/ours$1.avi" $w $h; }
mux_ffmpeg() {
  report time ffmpeg -nostdin -v error -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -r 25 -i "$work/frames$1.raw" \
    -f s16le -ar 44100 -ac 2 -i "$work/audio$1.raw" -c:v rawvideo -c:a pcm_s16le -y "$work/ffmpeg$1.avi"
}
declare -A cpu
for n in 1 "$frames"; do
  o=() p=()
  for i in $(seq "$runs"); do
    if [ $((i % 2)) = 1 ]; then a=$(mux_ours "$n"); b=$(mux_ffmpeg "$n"); else b=$(mux_ffmpeg "$n"); a=$(mux_ours "$n"); fi
    o+=("${a#* }") p+=("${b#* }")
  done
  cpu[ours$n]="${o[*]}" cpu[ffmpeg$n]="${p[*]}"
done
median() { report spread "$@" | cut -d' ' -f1; }
o1=$(median ${cpu[ours1]}) p1=$(median ${cpu[ffmpeg1]})
echo "start-up (a one-frame job, CPU ms): ours $(report spread ${cpu[ours1]}), ffmpeg $(report spread ${cpu[ffmpeg1]})"
read -ra o1s <<<"${cpu[ours1]}"
read -ra p1s <<<"${cpu[ffmpeg1]}"
pairs=()
for i in "${!o1s[@]}"; do pairs+=("${o1s[$i]}/${p1s[$i]}"); done
report row "avi mux start-up CPU" "ours/ffmpeg" "one-frame job" "${pairs[@]}"
read -ra on <<<"${cpu[ours$frames]}"
read -ra pn <<<"${cpu[ffmpeg$frames]}"
per_o=() per_p=() ratios=()
for i in "${!on[@]}"; do
  per_o+=("$(calc "(${on[$i]} - $o1) / ($frames - 1)")") per_p+=("$(calc "(${pn[$i]} - $p1) / ($frames - 1)")")
  ratios+=("${per_o[$i]}/${per_p[$i]}")
done
copy=$("$build/bin/bench_report" memcpy $((w * h * 3)))
echo "CPU per frame after start-up: ours $(report spread "${per_o[@]}") ms, ffmpeg $(report spread "${per_p[@]}") ms"
report row "avi mux CPU/frame" "ours/ffmpeg" "memcpy of the frame $copy ms" "${ratios[@]}"

# The same work: both files hold the same pictures and the same sound.
same=pass
for s in v a; do
  [ "$(ffmpeg -v error -i "$work/ours$frames.avi" -map 0:$s -f md5 -)" = \
    "$(ffmpeg -v error -i "$work/ffmpeg$frames.avi" -map 0:$s -f md5 -)" ] || same=fail
done
report target $same "avi mux: our file and ffmpeg's decode to the same $frames frames and the same audio"
