#!/usr/bin/env bash
# The sync recordings in a VM boot of their own, then the host's judgement
# of the files.
#   run-sync-suite.sh BUILD_DIR TEST
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$build/vm-output/sync
rm -rf "$out"
mkdir -p "$out"
"$here/run-vm.sh" "$build" /usr/bin/env ZORV_SYNC_DIR="$out" "$2" --gtest_color=no
rc=$?
[ $rc -eq 77 ] && exit 77
"$here/check-sync.sh" "$out" || rc=1
exit $rc
