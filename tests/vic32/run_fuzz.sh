#!/usr/bin/env bash
# Builds the bitmap fuzz target with clang's libFuzzer (AddressSanitizer and
# UBSan) and runs it for a bounded time from a seed corpus of valid bitmaps in
# every layout the reader takes.
#   run_fuzz.sh SOURCE_DIR WORK_DIR PLATFORM_LIBRARY [SECONDS]
# PLATFORM_LIBRARY is the built libzorvplatform.so (path mapping).
# Exits 77 (skipped) only when clang++ is missing.
set -euo pipefail
src=$1
work=$2
platform=$3
seconds=${4:-20}

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "SKIPPED: clang++ not found; the libFuzzer target needs clang (Debian packages clang, libclang-rt-14-dev)"
  exit 77
fi

mkdir -p "$work/seeds" "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$src/tests/vic32/fuzz_bmp.cpp" \
  "$src/components/vic32/vic32.cpp" "$src/components/vic32/bmp_layout.cpp" "$src/components/vic32/resample.cpp" \
  "$platform" -Wl,-rpath,"$(dirname "$platform")" -o "$work/fuzz_bmp"

/usr/bin/python3 - "$work/seeds" <<'PY'
import os, struct, subprocess, sys
from PIL import Image
d = sys.argv[1]
rgb = Image.effect_noise((9, 5), 80).convert('RGB')
rgb.save(d + '/rgb24.bmp')
rgba = rgb.copy(); rgba.putalpha(128); rgba.save(d + '/rgba32.bmp')
rgb.convert('1').save(d + '/mono1.bmp')
rgb.convert('L').save(d + '/grey8.bmp')
rgb.convert('P', palette=Image.ADAPTIVE, colors=16).save(d + '/pal8.bmp')
for opts, name in [(['BMP2:'], 'core.bmp'), (['BMP:'], 'v5.bmp'),
                   (['-define', 'bmp:subtype=RGB565', 'BMP:'], 'rgb565.bmp'),
                   (['-define', 'bmp:subtype=RGB555', 'BMP:'], 'rgb555.bmp'),
                   (['-alpha', 'set', 'BMP:'], 'argb.bmp'),
                   (['-colors', '16', '-type', 'Palette', '-compress', 'none', 'BMP3:'], 'pal4.bmp')]:
    subprocess.run(['/usr/bin/convert', d + '/rgb24.bmp'] + opts[:-1] + [opts[-1] + d + '/' + name], check=True)
# Top-down copies of the files with a 40-byte header.
for name in ['rgb24.bmp', 'pal8.bmp', 'mono1.bmp', 'pal4.bmp']:
    b = bytearray(open(d + '/' + name, 'rb').read())
    off, w, h, bpp = struct.unpack_from('<I', b, 10)[0], *struct.unpack_from('<iixxH', b, 18)
    stride = (w * bpp + 31) // 32 * 4
    rows = [bytes(b[off + y * stride: off + (y + 1) * stride]) for y in range(h)]
    b[off:off + stride * h] = b''.join(reversed(rows))
    struct.pack_into('<i', b, 22, -h)
    open(d + '/td_' + name, 'wb').write(b)
PY

echo "seeds: $(ls "$work/seeds" | wc -l) files; fuzzing for ${seconds}s"
"$work/fuzz_bmp" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus" "$work/seeds"
