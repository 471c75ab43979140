#!/usr/bin/env bash
# Builds the project and starts it on the virtual card: ZorvCap on the user's
# display, or without a display a short recording with zorvcap-cli.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh" plain | tail -n 1
bin="$top/build/bin"
if [ -n "${DISPLAY:-}" ]; then
  exec "$bin/ZorvCap" "$@"
fi
out=${1:-"$HOME/ZorvCap/demo.avi"}
mkdir -p "$(dirname "$out")"
"$bin/zorvcap-cli" record "$out" --seconds 5 -y
echo "Recording written to $out"
