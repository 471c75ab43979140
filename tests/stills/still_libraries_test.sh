#!/usr/bin/env bash
# still_libraries_test.sh BUILD_DIR: a still from the virtual card without a
# display maps none of the libraries it makes no call into (Xlib and xcb,
# ALSA, libv4l2 and libjpeg, libpng, FFmpeg's), as the dynamic loader itself
# reports them (LD_DEBUG=files); a PNG still loads libpng on its first call
# and holds the BMP still's pixels, as ffmpeg decodes both.
set -euo pipefail
build=${1:?usage: still_libraries_test.sh BUILD_DIR}
cli=$build/bin/zorvcap-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/c"
export ZORV_VIDEO_DEVICES="" ZORV_DRIVE_C="$work/c"
unset DISPLAY WAYLAND_DISPLAY
fail() { echo "FAIL: $*" >&2; exit 1; }
# The libraries the loader opened while FILE was taken, one soname a line.
loaded() {
  LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$cli" still "$work/$1" --size 352x288 --standard pal --device virtual -y \
    >/dev/null || fail "still $1"
  cat "$work"/ld.* | sed -n 's/^[[:space:]]*[0-9]*:[[:space:]]*file=\([^ ]*\) .*\[0\]; *\(needed\|dynamically loaded\).*/\1/p' | sed 's|.*/||'
  rm -f "$work"/ld.*
}
unused='^lib(X11|Xext|xcb|Xau|Xdmcp|asound|v4l2|v4lconvert|jpeg|png16|avcodec|avformat|avutil|swscale|swresample)\.so'
bmp=$(loaded still.bmp)
grep -q '^libQelapi\.so' <<<"$bmp" || fail "the loader's report is not understood: $bmp"
if grep -E "$unused" <<<"$bmp"; then fail "a BMP still maps libraries it never calls"; fi
png=$(loaded still.png)
grep -q '^libpng16\.so' <<<"$png" || fail "a PNG still did not load libpng: $png"
if grep -E "$unused" <<<"$png" | grep -v '^libpng16'; then fail "a PNG still maps libraries it never calls"; fi
pixels() { ffmpeg -nostdin -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | md5sum; }
[ "$(pixels "$work/still.png")" = "$(pixels "$work/still.bmp")" ] || fail "the PNG and BMP stills differ"
echo "PASS: BMP still loads $(wc -l <<<"$bmp") libraries; the PNG still adds libpng"
