# Sourced by the benchmark scripts: where things are, and the shared report
# (rows, spreads, targets) through bench_report, so every script feeds the
# one table bench/run.sh prints at the end.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
quick=${BENCH_QUICK:-0}
[ "$quick" = 0 ] && quick=""
# Builds the named targets (the plain build is configured by bench/run.sh or
# scripts/build.sh).
bench_build() {
  [ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
  nice ninja -C "$build" bench_report "$@" >/dev/null
}
report() { "$build/bin/bench_report" "$@"; }
# Seconds on the monotonic clock.
now() { awk 'BEGIN { getline t < "/proc/uptime"; split(t, a, " "); print a[1] }'; }
# "pass" or "fail": whether the median of a spread ("M [MIN..MAX]") is
# OP (<= or >=) LIMIT.
meets() {
  awk -v m="${1%% *}" -v op="$2" -v l="$3" 'BEGIN { ok = op == "<=" ? m + 0 <= l + 0 : m + 0 >= l + 0; print (ok ? "pass" : "fail") }'
}
# pass when the median of a spread (R's first word) lies within [LO, HI].
within() { awk -v m="${1%% *}" -v lo="$2" -v hi="$3" 'BEGIN { print (m + 0 >= lo + 0 && m + 0 <= hi + 0) ? "pass" : "fail" }'; }
# CPU milliseconds per frame from ffmpeg's "-benchmark" line on stdin
# (utime plus stime) over FRAMES frames.
ffmpeg_cpu_ms() {
  awk -v n="$1" '{ for (i = 1; i <= NF; i++) { if ($i ~ /^utime=/) u = substr($i, 7); if ($i ~ /^stime=/) s = substr($i, 7) } } END { sub("s", "", u); sub("s", "", s); print (u + s) * 1000 / n }'
}
# One checksum of every decoded picture of a file, as ffmpeg decodes it.
pictures() { ffmpeg -nostdin -v error -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{ print $NF }' | md5sum; }
# pass when ffmpeg decodes files A and B to the same pictures.
same_pictures() { [ "$(pictures "$1")" = "$(pictures "$2")" ] && echo pass || echo fail; }
