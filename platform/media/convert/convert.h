// Pixel conversion kernels used by the colour space converter, the renderer,
// the virtual card and still-frame snapshots.
//
// Pure functions on caller-owned memory: nothing is allocated except by the
// vector-returning helper, nothing is kept between calls, and every function
// may be called from any thread at the same time.
//
// Byte orders (all little-endian, as Windows DIBs store them):
//   RGB24   B, G, R
//   RGB32   B, G, R, X   (X is written as 0xFF)
//   RGB555  16-bit word 0RRRRRGGGGGBBBBB (biBitCount 16, or the 15 some
//           drivers report: the storage is the same 2 bytes per pixel)
//   RGB565  16-bit word RRRRRGGGGGGBBBBB
//   YUY2    Y0 U Y1 V  (one U and V per pair of pixels)
//   UYVY    U Y0 V Y1
// YUV is BT.601 limited range (Y 16..235, U/V 16..240 around 128).
// Narrowing to 5 or 6 bits truncates; widening repeats the top bits
// (5-bit 31 -> 255, 0 -> 0), so RGB24 -> RGB555 -> RGB24 is stable after the
// first round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::media::convert {

enum class Format { RGB24, RGB32, RGB555, RGB565, YUY2, UYVY };

// Bytes one pixel occupies (YUY2/UYVY: 2, a pair shares 4 bytes).
int BytesPerPixel(Format fmt);
// Bytes that one row of `width` pixels needs without padding (an odd-width
// YUV row holds a whole last pair).
int RowBytes(Format fmt, int width);
// True for the RGB formats Convert can write.
bool IsRgb(Format fmt);

// A picture in memory. `data` points at the first row in memory; `stride` is
// the distance in bytes between rows in memory (positive). `bottomUp` says the
// first row in memory is the bottom row of the picture (an RGB DIB with a
// positive biHeight); YUV frames from capture devices are top-down.
struct Frame {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Format fmt = Format::RGB24;
  bool bottomUp = false;
};

struct ConstFrame {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Format fmt = Format::RGB24;
  bool bottomUp = false;

  ConstFrame() = default;
  ConstFrame(const uint8_t* d, int w, int h, int s, Format f, bool bu)
      : data(d), width(w), height(h), stride(s), fmt(f), bottomUp(bu) {}
  ConstFrame(const Frame& f)  // NOLINT: a writable frame reads as well
      : data(f.data), width(f.width), height(f.height), stride(f.stride), fmt(f.fmt),
        bottomUp(f.bottomUp) {}
};

// The instruction sets the kernels use: the best the processor has, unless
// capped (tests and benchmarks compare the paths). Every level gives the same
// bytes.
enum class SimdLevel { Scalar = 0, SSE2 = 1, SSSE3 = 2, AVX2 = 3 };
SimdLevel CurrentSimdLevel();
// Caps the level for every later call from any thread; returns the level now
// in use (never above what the processor has).
SimdLevel SetSimdLevel(SimdLevel cap);

// Converts `src` into `dst` at the same size, turning the picture over when
// the two row orders differ. Writes only the pixel bytes of each row (DIB
// padding is left alone). Returns false, writing nothing, when the sizes
// differ, a size is not positive, a stride is shorter than a row, a pointer
// is null or the destination is a YUV format. Source and destination must not
// overlap.
bool Convert(const ConstFrame& src, const Frame& dst);

// A bottom-up BGR24 copy of `src` (any format), as a 24-bit DIB stores it:
// used for still frames taken from 15/16-bit and YUV streams. `dst` must hold
// `height` rows of `dstStride` bytes (DibStride(width, 24) of
// platform/display/dib.h is the usual choice). Returns false on the same grounds as Convert.
bool ToBgr24Bottom(const ConstFrame& src, uint8_t* dst, int dstStride);
// The same into a new buffer with 4-byte-padded rows; empty on failure.
std::vector<uint8_t> ToBgr24Bottom(const ConstFrame& src);

// 4:2:0 frames as a capture driver lays them out in one buffer: the Y plane
// (`stride` bytes a row, `height` rows), then the chroma of each pair of
// rows, (height + 1) / 2 rows of it: NV12 one plane of U,V pairs (`stride`
// bytes a row), YU12 the U plane then the V plane (stride / 2 bytes a row
// each). Chroma is taken for both pixels and both rows it covers.
enum class Planar420 { NV12, YU12 };
// Bytes such a frame needs.
size_t Planar420Size(Planar420 layout, int width, int height, int stride);
// Converts one into an RGB frame of the same size (bottom-up or not, as the
// destination says). Returns false, writing nothing, on the grounds Convert
// has, or when `size` is short of Planar420Size.
bool ConvertPlanar420(const uint8_t* data, size_t size, int width, int height, int stride, Planar420 layout,
                      const Frame& dst);

}  // namespace platform::media::convert
