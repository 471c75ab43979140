#!/usr/bin/env bash
# The Debian package as a user meets it: `cmake --build BUILD --target
# package` makes zorvcap_VERSION_ARCH.deb; `apt-get install ./…deb` in a
# fresh Debian 12 chroot (debootstrap minbase, Debian's archive) pulls every
# library it needs; there the installed zorvcap-cli records a file and takes
# a PNG still that ffprobe (outside) reads, every installed binary finds its
# libraries, and ZorvCap shows its window on an X server of the host and ends with status 0
# on SIGHUP (a logout; the desktop tests send SIGTERM during a recording).
#
# usage: package_test.sh BUILD_DIR   (as root; exit 77 = skipped)
# The minbase tree is cached as BUILD_DIR/package-test/bookworm-minbase.tar.
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (chroot, mounts)"
command -v debootstrap >/dev/null || skip "needs debootstrap"

echo "== the package"
cmake --build "$build" --target package >"$build/package-test.log" 2>&1 || { tail -30 "$build/package-test.log"; fail "package target"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/zorvcap_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the binaries: the libraries each one links.
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libavcodec59 libasound2 libv4l-0 libpng16-16 libx11-6 libc6; do
  [[ ",$depends" == *", $lib"* || "$depends" == "$lib"* ]] || fail "Depends lacks $lib"
done
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/ZorvCap ./usr/bin/zorvcap-cli ./usr/lib/libQelapi.so ./usr/lib/zorv-classes.reg \
         ./usr/share/applications/zorvcap.desktop ./usr/share/metainfo/io.github.zorvcap.zorvcap.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/zorvcap.svg ./usr/share/man/man1/zorvcap-cli.1 \
         ./usr/share/man/man1/ZorvCap.1 ./usr/share/doc/ZorvCap/user-guide.md; do
  grep -qxF "$f" <<<"$files" || fail "$f not in the package"
done
if grep -q "$build" <<<"$files"; then fail "the package holds build paths"; fi

work=$(mktemp -d /tmp/zorvcap-package.XXXXXX)
root="$work/root"
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  for m in "$root/tmp/.X11-unix" "$root/proc"; do mountpoint -q "$m" 2>/dev/null && umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== a fresh Debian 12 (minbase)"
cache="$build/package-test/bookworm-minbase.tar"
if [ ! -f "$cache" ]; then
  mkdir -p "$work/strap" "$(dirname "$cache")"
  debootstrap --variant=minbase bookworm "$work/strap" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; skip "debootstrap failed (no network to Debian's archive?)"; }
  tar -C "$work/strap" -cf "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$work/strap"
fi
mkdir -p "$root"
tar -C "$root" -xf "$cache"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
cp "$deb" "$root/root/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

echo "== apt-get install ./$(basename "$deb")"
in_root sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./root/$(basename "$deb")" \
  >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; fail "apt-get install"; }
grep -E "^(Setting up|Unpacking) zorvcap" "$work/apt.log" | head -2

echo "== every installed binary finds its libraries"
missing=$(in_root sh -c 'for f in $(dpkg -L zorvcap); do [ -f "$f" ] && [ ! -L "$f" ] && case "$f" in *.so|*/bin/*) ldd "$f" | sed "s|^|$f: |";; esac; done' | grep "not found" || true)
[ -z "$missing" ] || fail "unresolved libraries:
$missing"

echo "== zorvcap-cli record"
in_root env ZORV_VIDEO_DEVICES= zorvcap-cli record /root/clip.avi --seconds 2 --size 352x288 --standard pal \
  || fail "zorvcap-cli record"
streams=$(ffprobe -v error -show_entries stream=codec_type,width,height -of csv=p=0 "$root/root/clip.avi")
[ "$streams" = $'video,352,288\naudio' ] || fail "ffprobe reads: $streams"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$root/root/clip.avi")
awk -v d="$duration" 'BEGIN { exit !(d > 1.8 && d < 2.3) }' || fail "duration $duration"
echo "clip.avi: $streams, $duration s"

# libpng is bound on the first PNG still, not linked: the package must still
# bring it.
echo "== zorvcap-cli still"
in_root env ZORV_VIDEO_DEVICES= zorvcap-cli still /root/still.png --size 352x288 --standard pal -y \
  || fail "zorvcap-cli still"
still=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$root/root/still.png")
[ "$still" = "png,352,288" ] || fail "ffprobe reads the still as: $still"

echo "== ZorvCap"
out=$(in_root ZorvCap 2>&1 </dev/null) && fail "ZorvCap without a display ran" || true
grep -q "no X display" <<<"$out" || fail "without a display ZorvCap says: $out"
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  # chroot and env exec: the process signalled below is ZorvCap itself.
  chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 DISPLAY="$display" QT_QPA_PLATFORM=wayland \
    ZORV_VIDEO_DEVICES= ZorvCap >"$work/zorvcap.log" 2>&1 &
  program=$!
  window=$(DISPLAY=$display timeout 20 xdotool search --sync --onlyvisible --name '^ZorvCap$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] || { kill -9 $program; cat "$work/zorvcap.log"; fail "no ZorvCap window"; }
  sleep 1
  kill -HUP $program
  status=0
  wait $program || status=$?
  [ $status = 0 ] || { cat "$work/zorvcap.log"; fail "ZorvCap ended with $status after SIGHUP"; }
  grep -q "Init=0" "$root/root/.config/ZorvCap/QCapture.ini" || fail "Init=0 not written"
  echo "window $window; ended with status 0 on SIGHUP"
fi
echo "PASS"
