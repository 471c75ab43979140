#!/usr/bin/env bash
# One VM boot for the program's session on vivid.
#   run-program-suite.sh BUILD_DIR TEST
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
mkdir -p "$build/vm-output"
# The guest's /tmp is a fresh tmpfs: its script runs from the build folder.
cp "$here/program-guest.sh" "$build/vm-output/program-guest.sh"
exec "$here/run-vm.sh" "$build" /bin/sh "$build/vm-output/program-guest.sh" "$build" "$@"
