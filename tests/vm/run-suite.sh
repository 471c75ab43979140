#!/usr/bin/env bash
# One VM boot for every driver test, then the host's judgement of what the
# guest recorded.
#   run-suite.sh BUILD_DIR TEST [TEST...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
mkdir -p "$build/vm-output"
avi=$build/vm-output/filters-recording.avi
rm -f "$avi"
"$here/run-vm.sh" "$build" /bin/sh "$here/guest-tests.sh" "$avi" "$@"
rc=$?
[ $rc -eq 77 ] && exit 77
"$here/../devices_filters/check-recording.sh" "$avi" || rc=1
exit $rc
