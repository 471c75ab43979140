#!/usr/bin/env bash
# One VM boot for the program's session on vivid, then the host's judgement
# of the files it left (check-program.sh).
#   run-program-suite.sh BUILD_DIR TEST
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
out=$build/vm-output/program
rm -rf "$out"
mkdir -p "$out"
# The guest's /tmp is a fresh tmpfs: its script runs from the build folder.
cp "$here/program-guest.sh" "$build/vm-output/program-guest.sh"
"$here/run-vm.sh" "$build" /bin/sh "$build/vm-output/program-guest.sh" "$build" "$@"
rc=$?
[ $rc -eq 77 ] && exit 77
"$here/check-program.sh" "$out" || rc=1
exit $rc
