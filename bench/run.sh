#!/usr/bin/env bash
# Runs every benchmark: builds the plain configuration, then each area's
# run*.sh under bench/ (each compares against a peer measured in the same
# run and prints ratios). Usage: bench/run.sh [AREA...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh" plain | tail -n 1
export ZORV_BUILD_DIR="$top/build"
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  for d in "$top"/bench/*/; do areas+=("$(basename "$d")"); done
fi
status=0
for area in "${areas[@]}"; do
  for script in "$top/bench/$area"/run*.sh; do
    [ -f "$script" ] || continue
    echo "=== $area: $(basename "$script")"
    bash "$script" || { echo "benchmark $script failed"; status=1; }
  done
done
exit $status
