#!/usr/bin/env bash
# Runs every benchmark: builds the plain configuration, then each area's
# run*.sh under bench/ (each measures ours against a peer in the same run, in
# alternating pairs) and ends with one table of every ratio (median, min,
# max), the floor of each measure, and the targets as PASS/FAIL lines.
# usage: bench/run.sh [AREA...]
#   BENCH_QUICK=1   a few minutes in all: fewer pairs, short recordings, the
#                   four-at-once for 1 minute, no VM
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh" plain | tail -n 1
export ZORV_BUILD_DIR="$build"
export ZORV_BENCH_RESULTS
ZORV_BENCH_RESULTS=$(mktemp)
trap 'rm -f "$ZORV_BENCH_RESULTS"' EXIT
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  for d in "$top"/bench/*/; do areas+=("$(basename "$d")"); done
fi
status=0
for area in "${areas[@]}"; do
  for script in "$top/bench/$area"/run*.sh; do
    [ -f "$script" ] || continue
    if [ -n "$quick" ] && [ "$area" = v4l2 ]; then
      report note "v4l2 left out of the quick run (it boots the VM)"
      continue
    fi
    echo "=== $area: $(basename "$script")"
    bash "$script" || { echo "benchmark $script failed"; report note "$area: $(basename "$script") failed"; status=1; }
  done
done
echo
echo "=== every ratio (median, min, max over the pairs) and its floor$([ -n "$quick" ] && echo ", quick run")"
echo "    machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
report table "$ZORV_BENCH_RESULTS"
exit $status
