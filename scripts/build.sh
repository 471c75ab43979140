#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [plain|asan|tsan]
# plain -> build/, asan -> build-asan/ (AddressSanitizer + UBSan),
# tsan -> build-tsan/ (ThreadSanitizer).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
case "$kind" in
  plain) dir=build; san=""; extra=() ;;
  # Sanitizer builds need no benchmarks; the thread build runs only the
  # streaming tests, which do not include the program's.
  asan) dir=build-asan; san=address; extra=(-DZORV_BUILD_BENCH=OFF) ;;
  tsan) dir=build-tsan; san=thread; extra=(-DZORV_BUILD_BENCH=OFF -DZORV_BUILD_APP=OFF) ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$top" -B "$top/$dir" -G Ninja -DZORV_SANITIZE="$san" -DZORV_WERROR="$werror" "${extra[@]}" >/dev/null
ninja -C "$top/$dir"
