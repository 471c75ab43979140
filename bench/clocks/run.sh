#!/usr/bin/env bash
# Long recordings with clocks that drift: the virtual card's sound clock
# CLOCK_PPM (default +200) parts per million fast against its video clock,
# recorded for CLOCK_SECONDS (default 4 hours; BENCH_QUICK=1: 5 minutes)
# with the audio as master, then every flash of the picture against the
# nearest click of the sound as a player reads the file (ffmpeg's decode,
# the file's own rate). Reports the worst mark (target: within 20 ms) and
# the drift the recorder measured (target: within 50 ppm of the injected).
# A small picture, FFV1 and telephone sound keep four hours of marks in
# memory and on disk (a few hundred megabytes). Not part of the test suite.
# usage: bench/clocks/run.sh [WORK_DIR]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=${1:-$build/bench-clocks}
seconds=${CLOCK_SECONDS:-$([ -n "$quick" ] && echo 300 || echo 14400)}
ppm=${CLOCK_PPM:-200}
bench_build zorvcap-cli zorv_sync_marks
mkdir -p "$work"
trap 'rm -f "$work"/clocks.avi "$work"/devices.conf' EXIT
printf '[virtual]\naudio_clock_ppm = %s\n' "$ppm" > "$work/devices.conf"
echo "== clocks: ${seconds} s at audio clock ${ppm} ppm, 64x48 PAL, FFV1, telephone sound"
said=$(ZORV_DEVICES_CONF="$work/devices.conf" ZORV_VIDEO_DEVICES="" DISPLAY="" "$build/bin/zorvcap-cli" record \
  "$work/clocks.avi" --seconds "$seconds" --size 64x48 -y --standard pal --audio telephone --codec ffv1 \
  --device virtual --audio-device virtual 2>&1)
echo "$said"
measured=$(echo "$said" | sed -n 's/.*audio clock \([+-][0-9]*\) ppm against the video.*/\1/p')
verdict=$("$build/tests/zorv_sync_marks" "$work/clocks.avi" | awk -v want="$ppm" -v got="${measured:-none}" '
  $1 == "click" { c[nc++] = $2 }
  $1 == "flash" { f[nf++] = $2 }
  END {
    if (nf == 0 || nc == 0) { print "fail no flashes or no clicks found"; exit }
    j = 0
    for (i = 0; i < nf; i++) {
      while (j + 1 < nc && (c[j + 1] - f[i]) ^ 2 < (c[j] - f[i]) ^ 2) j++
      d = f[i] - c[j]; if (d < 0) d = -d
      if (d > worst) { worst = d; at = f[i] }
    }
    off = got == "none" ? 1e9 : got - want; if (off < 0) off = -off
    printf "%s clock drift %d s at %+d ppm: %d flashes, %d clicks, worst mark %.1f ms (at %.0f s), measured %s ppm\n",
      worst <= 0.020 && off <= 50 ? "pass" : "fail", f[nf - 1], want, nf, nc, worst * 1000, at, got
  }')
echo "$verdict"
report target "${verdict%% *}" "${verdict#* }"
