/*
 * Converts a source image in one of four layouts to a target pixel format while scaling it.
 * Configure builds lookup tables for one target format that place each 8-bit component at its
 * mask, with an optional byte swap. ScaleConvert precomputes per-column byte offsets and per-row
 * pointers, then dispatches to the Run instance for the source layout and target depth, which ORs
 * three table entries per pixel. Configure must succeed first; until it does, ScaleConvert does
 * nothing.
 */
#include "platform/display/pixel_convert.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace platform::display::detail {
namespace {

// The bits of an 8-bit component at the position of `mask`, truncating to
// the mask's width (wider masks repeat the high bits).
uint32_t Place(uint32_t c8, uint32_t mask) {
  // Example: mask 0x07E0 has shift 5 and 6 bits, so 255 becomes 63 and lands as 0x07E0. A 10-bit
  // mask turns 0xAB into 0x2AC | 0x2 = 0x2AE.
  if (!mask) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  uint32_t v;
  if (bits <= 8) {
    v = c8 >> (8 - bits);
  } else {
    v = c8 << (bits - 8);
    v |= v >> 8;
  }
  return (v << shift) & mask;
}

uint32_t Swap(uint32_t v, int bpp) {
  if (bpp == 16) return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
  if (bpp == 32) return __builtin_bswap32(v);
  return v;
}

constexpr uint32_t Expand5(uint32_t v) { return (v << 3) | (v >> 2); }
constexpr uint32_t Expand6(uint32_t v) { return (v << 2) | (v >> 4); }

}  // namespace

int BytesPerPixel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::BGR24: return 3;
    case PixelLayout::BGRX32: return 4;
    case PixelLayout::RGB555:
    case PixelLayout::RGB565: return 2;
  }
  return 0;
}

bool PixelPacker::Configure(const TargetFormat& t) {
  // Cleared first, so a failed Configure leaves ScaleConvert inert.
  m_bpp = 0;
  if (t.bitsPerPixel != 16 && t.bitsPerPixel != 24 && t.bitsPerPixel != 32) return false;
  // Three-byte pixels are never swapped in the tables; their byte order comes from m_msbFirst24.
  bool swap = t.swapBytes && t.bitsPerPixel != 24;
  for (uint32_t c = 0; c < 256; ++c) {
    // fixedBits goes into the red table only, so each packed pixel receives it once.
    m_r[c] = Place(c, t.redMask) | t.fixedBits;
    m_g[c] = Place(c, t.greenMask);
    m_b[c] = Place(c, t.blueMask);
    if (swap) {
      m_r[c] = Swap(m_r[c], t.bitsPerPixel);
      m_g[c] = Swap(m_g[c], t.bitsPerPixel);
      m_b[c] = Swap(m_b[c], t.bitsPerPixel);
    }
  }
  for (uint32_t v = 0; v < 32; ++v) {
    // The 5-bit tables reuse the 8-bit ones through bit replication: 31 becomes 255 and 16 becomes
    // 132.
    m_r5[v] = m_r[Expand5(v)];
    m_g5[v] = m_g[Expand5(v)];
    m_b5[v] = m_b[Expand5(v)];
  }
  for (uint32_t v = 0; v < 64; ++v) m_g6[v] = m_g[Expand6(v)];
  // For 3-byte pixels the bytes are written one by one in the target's order.
  bool hostMsb = std::endian::native == std::endian::big;
  // A little-endian host without swapBytes writes the low byte first.
  m_msbFirst24 = hostMsb != t.swapBytes;
  m_bpp = t.bitsPerPixel;
  return true;
}

template <PixelLayout L, int Bpp>
void PixelPacker::Run(const SourceImage&, uint8_t* dst, int dstWidth, int dstHeight, int dstStride) {
  const int* columns = m_columns.data();
  for (int y = 0; y < dstHeight; ++y) {
    const uint8_t* row = m_rows[y];
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
    for (int x = 0; x < dstWidth; ++x) {
      const uint8_t* p = row + columns[x];
      uint32_t v;
      if constexpr (L == PixelLayout::BGR24 || L == PixelLayout::BGRX32) {
        // Source bytes are blue, green, red, so p[2] is red; the fourth byte of BGRX32 is ignored.
        v = m_r[p[2]] | m_g[p[1]] | m_b[p[0]];
      } else if constexpr (L == PixelLayout::RGB555) {
        uint32_t s = p[0] | (uint32_t(p[1]) << 8);
        v = m_r5[(s >> 10) & 31] | m_g5[(s >> 5) & 31] | m_b5[s & 31];
      } else {
        uint32_t s = p[0] | (uint32_t(p[1]) << 8);
        v = m_r5[(s >> 11) & 31] | m_g6[(s >> 5) & 63] | m_b5[s & 31];
      }
      // memcpy: rows of a caller's buffer need not be aligned; compiles to one store.
      if constexpr (Bpp == 32) {
        std::memcpy(out + 4 * x, &v, 4);
      } else if constexpr (Bpp == 16) {
        uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(out + 2 * x, &w, 2);
      } else {
        uint8_t* q = out + 3 * x;
        if (m_msbFirst24) {
          q[0] = uint8_t(v >> 16), q[1] = uint8_t(v >> 8), q[2] = uint8_t(v);
        } else {
          q[0] = uint8_t(v), q[1] = uint8_t(v >> 8), q[2] = uint8_t(v >> 16);
        }
      }
    }
  }
}

void PixelPacker::ScaleConvert(const SourceImage& src, uint8_t* dst, int dstWidth, int dstHeight, int dstStride) {
  if (!m_bpp || !src.data || src.width <= 0 || src.height <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  const int bytes = BytesPerPixel(src.layout);
  // Centre sampling: target pixel i takes source pixel floor((i + 0.5) * n / m).
  m_columns.resize(dstWidth);
  for (int x = 0; x < dstWidth; ++x)
    m_columns[x] = static_cast<int>((int64_t(2 * x + 1) * src.width) / (int64_t(2) * dstWidth)) * bytes;
  m_rows.resize(dstHeight);
  for (int y = 0; y < dstHeight; ++y) {
    int sy = static_cast<int>((int64_t(2 * y + 1) * src.height) / (int64_t(2) * dstHeight));
    // Destination row 0 always reads the visual top row of the source.
    int stored = src.bottomUp ? src.height - 1 - sy : sy;
    m_rows[y] = src.data + static_cast<std::ptrdiff_t>(stored) * src.stride;
  }
#define ZORV_DISPATCH(L)                                                          \
  switch (m_bpp) {                                                                \
    case 32: Run<L, 32>(src, dst, dstWidth, dstHeight, dstStride); break;         \
    case 16: Run<L, 16>(src, dst, dstWidth, dstHeight, dstStride); break;         \
    default: Run<L, 24>(src, dst, dstWidth, dstHeight, dstStride); break;         \
  }
  switch (src.layout) {
    case PixelLayout::BGR24: ZORV_DISPATCH(PixelLayout::BGR24) break;
    case PixelLayout::BGRX32: ZORV_DISPATCH(PixelLayout::BGRX32) break;
    case PixelLayout::RGB555: ZORV_DISPATCH(PixelLayout::RGB555) break;
    case PixelLayout::RGB565: ZORV_DISPATCH(PixelLayout::RGB565) break;
  }
#undef ZORV_DISPATCH
}

}  // namespace platform::display::detail
