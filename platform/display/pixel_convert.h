// Scaling colour conversion from the video layouts into an X image's pixel
// format (internal to platform/display). Table driven: each 8-bit (or 5/6-bit)
// component indexes a table that already holds its bits at the target's
// position and byte order, so a pixel costs three lookups and two ORs on
// 15, 16, 24 and 32-bit screens alike.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/display/pixel_layout.h"

namespace platform::display::detail {

int BytesPerPixel(PixelLayout layout);

struct TargetFormat {
  int bitsPerPixel = 32;  // 16, 24 or 32
  uint32_t redMask = 0xFF0000, greenMask = 0x00FF00, blueMask = 0x0000FF;
  uint32_t fixedBits = 0;  // ORed into every pixel (alpha of a 32-bit visual)
  bool swapBytes = false;  // target byte order differs from the host's
};

struct SourceImage {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one stored row to the next
  PixelLayout layout = PixelLayout::BGR24;
  bool bottomUp = false;  // first stored row is the bottom of the picture
};

class PixelPacker {
 public:
  // False when the target cannot be drawn (not 16/24/32 bits per pixel).
  bool Configure(const TargetFormat& target);
  bool Configured() const { return m_bpp != 0; }

  // Nearest-neighbour scales `src` to dstWidth x dstHeight at `dst`.
  void ScaleConvert(const SourceImage& src, uint8_t* dst, int dstWidth, int dstHeight, int dstStride);

  // One pixel, for tests and single-pixel fills.
  uint32_t Pack(uint8_t r, uint8_t g, uint8_t b) const { return m_r[r] | m_g[g] | m_b[b]; }

 private:
  template <PixelLayout L, int Bpp>
  void Run(const SourceImage& src, uint8_t* dst, int dstWidth, int dstHeight, int dstStride);

  int m_bpp = 0;
  bool m_msbFirst24 = false;  // byte order for 3-byte pixels
  uint32_t m_r[256] = {}, m_g[256] = {}, m_b[256] = {};
  uint32_t m_r5[32] = {}, m_g5[32] = {}, m_b5[32] = {}, m_g6[64] = {};
  std::vector<int> m_columns;              // byte offset of the source pixel for each target column
  std::vector<const uint8_t*> m_rows;      // source row for each target row
};

}  // namespace platform::display::detail
