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
# The guest sees BUILD_DIR, but not a source tree under /tmp (its /tmp is a
# fresh tmpfs): run the guest's script from the build folder.
cp "$here/guest-tests.sh" "$build/vm-output/guest-tests.sh"
faults=$build/vm-output/faults
rm -rf "$faults"
mkdir -p "$faults"
"$here/run-vm.sh" "$build" /bin/sh "$build/vm-output/guest-tests.sh" "$avi" "$faults" "$@"
rc=$?
[ $rc -eq 77 ] && exit 77
"$here/../devices_filters/check-recording.sh" "$avi" || rc=1
"$here/check-faults.sh" "$faults" || rc=1
exit $rc
