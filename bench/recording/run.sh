#!/usr/bin/env bash
# Recording on the virtual card against ffmpeg and the floor:
#  1. recording_bench run: CPU per recorded frame at five sizes (ours,
#     ffmpeg with a paced drawn source, a paced write of the same bytes, in
#     rotated rounds), start-up on its own, dropped frames at 1920x1080,
#     four recordings at once and the most this machine holds.
#  2. A/V sync over SYNC_SECONDS (default 60, quick 10; the long run is
#     SYNC_SECONDS=600): every flash of the picture against the nearest click
#     of the sound, at the start and at the end; target within one frame.
# usage: bench/recording/run.sh [WORK_DIR]   (BENCH_QUICK=1: the short version)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=${1:-$build/bench-recording}
sync_seconds=${SYNC_SECONDS:-$([ -n "$quick" ] && echo 10 || echo 60)}
bench_build recording_bench zorvcap-cli zorv_sync_marks
cli=$build/bin/zorvcap-cli
mkdir -p "$work"
trap 'rm -f "$work"/sync.avi' EXIT
status=0
"$build/bin/recording_bench" run "$work" "$cli" || status=1

# Sync is a matter of time stamps, not of picture size: a small picture keeps
# the decoded frames of a long run in memory.
echo "== A/V sync: 176x144 PAL + CD audio, ${sync_seconds} s"
ZORV_VIDEO_DEVICES="" DISPLAY="" "$cli" record "$work/sync.avi" --seconds "$sync_seconds" --size 176x144 -y \
  --standard pal --audio cd --device virtual --audio-device virtual > /dev/null
fps=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$work/sync.avi")
verdict=$("$build/tests/zorv_sync_marks" "$work/sync.avi" | awk -v fps="$fps" '
  $1 == "click" { c[nc++] = $2 }
  $1 == "flash" { f[nf++] = $2 }
  END {
    split(fps, r, "/"); frame = r[2] / r[1]
    for (i = 0; i < nf; i++) {
      best = 1e9
      for (j = 0; j < nc; j++) { d = f[i] - c[j]; if (d * d < best * best) best = d }
      o[i] = best; if (best < 0) best = -best; if (best > worst) worst = best
    }
    if (nf == 0 || nc == 0) { print "fail no flashes or no clicks found"; exit }
    k = nf < 5 ? nf : 5
    s = ""; for (i = 0; i < k; i++) s = s sprintf(" %+.1f", o[i] * 1000)
    e = ""; for (i = nf - k; i < nf; i++) e = e sprintf(" %+.1f", o[i] * 1000)
    printf "%s A/V sync %d flashes, %d clicks: worst %.1f ms against one frame %.1f ms; offsets (ms) first:%s; last:%s\n",
      worst <= frame ? "pass" : "fail", nf, nc, worst * 1000, frame * 1000, s, e
  }')
report target "${verdict%% *}" "${verdict#* }"
exit $status
