#!/usr/bin/env bash
# Recording on the virtual card, measured from the files it leaves:
#  1. 704x576 RGB24 with CD audio for SECONDS (default 60): frames the card
#     or the writer dropped (empty chunks; target 0), and the CPU time per
#     recorded frame beside ffmpeg muxing the same raw frames and audio into
#     AVI (-c:v rawvideo -c:a pcm_s16le). Ours is given twice: the whole
#     process (which also draws the virtual picture and runs the preview) and
#     the recording's share (the whole minus a preview-only run as long).
#  2. A/V sync over SYNC_SECONDS (default 60; the issue's long run is
#     SYNC_SECONDS=600): every flash of the picture against the nearest click
#     of the sound, at the start and at the end; target within one frame.
# usage: bench/recording/run.sh [BUILD_DIR] [WORK_DIR]
#   environment: SECONDS_REC (default 60), SYNC_SECONDS (default 60)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${ZORV_BUILD_DIR:-$top/build}}
work=${2:-$build/bench-recording}
rec_seconds=${SECONDS_REC:-60}
sync_seconds=${SYNC_SECONDS:-60}
bench=$build/bin/recording_bench
marks=$build/tests/zorv_sync_marks
for tool in "$bench" "$marks"; do
  [ -x "$tool" ] || { echo "build it first: ninja -C $build recording_bench zorv_sync_marks" >&2; exit 2; }
done
mkdir -p "$work"
trap 'rm -f "$work"/rec.avi "$work"/sync.avi "$work"/frames.raw "$work"/audio.raw "$work"/ffmpeg.avi' EXIT
# The virtual card and the virtual audio input, whatever the machine has.
export ZORV_VIDEO_DEVICES=""
unset DISPLAY
w=704 h=576

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== recording ${w}x${h} RGB24 + CD audio, PAL, ${rec_seconds} s, $work"
out=$("$bench" record "$work/rec.avi" "$rec_seconds" $w $h)
rec_cpu=$(sed -E 's/.*cpu=([0-9.]+).*/\1/' <<<"$out")
out=$("$bench" preview "$rec_seconds" $w $h)
preview_cpu=$(sed -E 's/.*cpu=([0-9.]+).*/\1/' <<<"$out")
chunks=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$work/rec.avi")
written=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$work/rec.avi" |
  awk '$1 > 0 { n++ } END { print n + 0 }')
dropped=$((chunks - written))
echo "frames: $chunks in the file, $written with a picture, $dropped dropped (target 0)"

# The peer: ffmpeg muxing the same frames and audio, read raw from files in
# the page cache.
ffmpeg -v error -nostdin -i "$work/rec.avi" -map 0:v -f rawvideo -pix_fmt bgr24 -y "$work/frames.raw" \
  -map 0:a -f s16le -y "$work/audio.raw"
cat "$work/frames.raw" "$work/audio.raw" > /dev/null
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$work/rec.avi")
# The machine may be shared: ffmpeg's best of three runs.
peer=$(for _ in 1 2 3; do
  ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt bgr24 -s ${w}x${h} -r "$rate" -i "$work/frames.raw" \
    -f s16le -ar 44100 -ac 2 -i "$work/audio.raw" -c:v rawvideo -c:a pcm_s16le -y "$work/ffmpeg.avi" 2>&1 |
    grep 'bench: utime' |
    awk '{ for (i = 1; i <= NF; i++) { if ($i ~ /^utime=/) u = substr($i, 7); if ($i ~ /^stime=/) s = substr($i, 7) } } END { sub("s", "", u); sub("s", "", s); print u + s }'
done | sort -g | head -n 1)
per() { awk -v c="$1" -v n="$2" 'BEGIN { printf "%.3f", c * 1000 / n }'; }
whole_ms=$(per "$rec_cpu" "$written")
share_ms=$(per "$(awk -v a="$rec_cpu" -v b="$preview_cpu" 'BEGIN { print a - b }')" "$written")
peer_ms=$(per "$peer" "$written")
echo "CPU per recorded frame: whole process ${whole_ms} ms (preview alone ${preview_cpu} s over the same time)," \
  "recording's share ${share_ms} ms; ffmpeg muxing ${peer_ms} ms (best of 3);" \
  "ratios $(ratio "$whole_ms" "$peer_ms") whole, $(ratio "$share_ms" "$peer_ms") share (target <= 1)"
rm -f "$work/rec.avi" "$work/frames.raw" "$work/audio.raw" "$work/ffmpeg.avi"

# Sync is a matter of time stamps, not of picture size: a small picture keeps
# the decoded frames of a long run in memory.
echo "== A/V sync: 176x144 PAL + CD audio, ${sync_seconds} s"
"$bench" record "$work/sync.avi" "$sync_seconds" 176 144 > /dev/null
fps=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$work/sync.avi")
"$marks" "$work/sync.avi" | awk -v fps="$fps" '
  $1 == "click" { c[nc++] = $2 }
  $1 == "flash" { f[nf++] = $2 }
  END {
    split(fps, r, "/"); frame = r[2] / r[1]
    for (i = 0; i < nf; i++) {
      best = 1e9
      for (j = 0; j < nc; j++) { d = f[i] - c[j]; if (d * d < best * best) best = d }
      o[i] = best; if (best < 0) best = -best; if (best > worst) worst = best
    }
    if (nf == 0 || nc == 0) { print "no flashes or no clicks found"; exit 1 }
    k = nf < 5 ? nf : 5
    s = ""; for (i = 0; i < k; i++) s = s sprintf(" %+.1f", o[i] * 1000)
    e = ""; for (i = nf - k; i < nf; i++) e = e sprintf(" %+.1f", o[i] * 1000)
    printf "%d flashes, %d clicks; offsets (ms, picture after sound) first:%s; last:%s\n", nf, nc, s, e
    printf "worst %.1f ms against one frame %.1f ms: %s\n", worst * 1000, frame * 1000, worst <= frame ? "within" : "OUTSIDE"
  }'
