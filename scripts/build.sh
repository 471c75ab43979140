#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [plain|asan|tsan]
# plain -> build/, asan -> build-asan/ (AddressSanitizer + UBSan),
# tsan -> build-tsan/ (ThreadSanitizer).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
case "$kind" in
  plain) dir=build; san="" ;;
  asan) dir=build-asan; san=address ;;
  tsan) dir=build-tsan; san=thread ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$top" -B "$top/$dir" -G Ninja -DZORV_SANITIZE="$san" -DZORV_WERROR="$werror" >/dev/null
ninja -C "$top/$dir"
