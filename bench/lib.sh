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
