#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the plain build, the
# AddressSanitizer+UBSan build, and the ThreadSanitizer build's streaming tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
run() {  # run KIND [ctest args...]
  local kind=$1; shift
  local dir=build; [ "$kind" != plain ] && dir=build-$kind
  echo "=== $kind build"
  "$top/scripts/build.sh" "$kind" | tail -n 1
  echo "=== $kind tests"
  ctest --test-dir "$top/$dir" --output-on-failure -j "$jobs" "$@" || status=1
}
run plain -LE 'tsan-only|package|long'
run asan -LE 'tsan-only|no-asan|vm|long'
run tsan -L 'streaming|tsan-only' -LE no-tsan
exit $status
