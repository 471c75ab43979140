#!/usr/bin/env bash
# The layering rule for the shipped code: only platform/devices/ and
# platform/display/ include Linux, ALSA, V4L2 or X11 headers; only
# capture_app/ includes Qt. Tests and benchmarks judge from outside and may
# include anything. Prints every include that breaks the rule and fails.
# usage: check_includes.sh SOURCE_DIR
set -euo pipefail
top=${1:?usage: check_includes.sh SOURCE_DIR}
cd "$top"
shipped=(platform components capture_library capture_app tools)
device='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](linux/|asm/|sound/|alsa/|X11/|xcb/|libv4l)'
for dir in "${shipped[@]}"; do
  [ -d "$dir" ] || { echo "no folder $top/$dir"; exit 1; }
done
qt='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*>|q[a-z]+\.h)'

# grep -rnE over the shipped folders' C and C++ files, minus the allowed ones.
scan() {
  local pattern=$1; shift
  grep -rnE "$pattern" --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' \
    "${shipped[@]}" | grep -vE "$@" || true
}
bad_device=$(scan "$device" '^platform/(devices|display)/')
bad_qt=$(scan "$qt" '^capture_app/')

status=0
if [ -n "$bad_device" ]; then
  echo "Linux, ALSA, V4L2 or X11 headers outside platform/devices/ and platform/display/:"
  echo "$bad_device"
  status=1
fi
if [ -n "$bad_qt" ]; then
  echo "Qt headers outside capture_app/:"
  echo "$bad_qt"
  status=1
fi
[ $status -eq 0 ] && echo "include rule holds in: ${shipped[*]}"
exit $status
