/*
 * Checks the head of a bitmap file and records its layout in a BmpLayout: size, orientation,
 * depth, row stride, channel masks, colour table and where the pixels lie. ParseBmp reads each
 * field little-endian through U16, U32 and I32 and checks it against the head's length, the file's
 * size and the size limits, returning a vic32 error code at the first failure; only kOk means the
 * layout is complete. HasNativeMasks then tells whether a 16- or 32-bit layout uses the default
 * masks.
 */
#include "components/vic32/bmp_layout.h"

#include <bit>
#include <cstring>

#include "components/vic32/vic32_errors.h"

namespace vic32 {
namespace {

// Compression value 6 is handled like BI_BITFIELDS, but when its masks follow a 40-byte header
// there are four of them (16 bytes).
constexpr uint32_t kBiAlphaBitfields = 6;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// A usable channel mask is one run of at most 8 (16-bit pixels: 5..8 fit too)
// set bits inside the pixel; an empty mask means the channel is absent (0).
bool MakeMask(uint32_t mask, int bitCount, ChannelMask* out) {
  out->mask = mask;
  if (mask == 0) return true;
  // Bits above the pixel width are refused; at 32 bits that shift would be undefined, so the test
  // is skipped.
  if (bitCount < 32 && (mask >> bitCount) != 0) return false;
  out->shift = std::countr_zero(mask);
  out->bits = std::popcount(mask);
  const uint64_t run = (uint64_t{1} << out->bits) - 1;
  // Example: 0x03E0 gives shift 5, bits 5, run 0x1F, and shifts down to 0x1F, so it passes; 0x0A00
  // gives run 3 but shifts to 5, a gap, and fails. A 64-bit run lets a full 32-bit mask pass.
  return (uint64_t{mask} >> out->shift) == run;
}

}  // namespace

bool HasNativeMasks(const BmpLayout& l) {
  if (l.bitCount == 16) return l.red.mask == 0x7C00 && l.green.mask == 0x03E0 && l.blue.mask == 0x001F;
  if (l.bitCount == 32) return l.red.mask == 0xFF0000 && l.green.mask == 0xFF00 && l.blue.mask == 0xFF;
  return true;
}

int ParseBmp(const uint8_t* head, size_t headSize, uint64_t fileSize, BmpLayout* out) {
  *out = BmpLayout{};
  // A head buffer longer than the file is cut to it, so no check below counts bytes past the end.
  if (headSize > fileSize) headSize = static_cast<size_t>(fileSize);
  if (headSize < 2) return kTruncated;
  if (head[0] != 'B' || head[1] != 'M') return kNotBitmap;
  if (headSize < 14 + 4) return kTruncated;
  const uint64_t offBits = U32(head + 10);
  const uint32_t biSize = U32(head + 14);
  const uint8_t* ih = head + 14;

  BITMAPINFOHEADER& h = out->header;
  bool core = false;
  switch (biSize) {
    case 12:
      core = true;
      break;
    case 40: case 52: case 56: case 64: case 108: case 124:
      break;
    default:
      return kBadHeader;
  }
  if (14 + uint64_t{biSize} > headSize) return kTruncated;

  if (core) {
    // The 12-byte core header holds unsigned 16-bit sizes, so its images are never top-down.
    h.biWidth = U16(ih + 4);
    h.biHeight = U16(ih + 6);
    h.biPlanes = U16(ih + 8);
    h.biBitCount = U16(ih + 10);
    h.biCompression = BI_RGB;
  } else {
    h.biWidth = I32(ih + 4);
    h.biHeight = I32(ih + 8);
    h.biPlanes = U16(ih + 12);
    h.biBitCount = U16(ih + 14);
    h.biCompression = U32(ih + 16);
    h.biSizeImage = U32(ih + 20);
    h.biXPelsPerMeter = I32(ih + 24);
    h.biYPelsPerMeter = I32(ih + 28);
    h.biClrUsed = U32(ih + 32);
    h.biClrImportant = U32(ih + 36);
  }
  h.biSize = sizeof(BITMAPINFOHEADER);

  const int bpp = h.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return kUnsupported;
  if (core && (bpp == 16 || bpp == 32)) return kUnsupported;
  const bool bitfields = h.biCompression == BI_BITFIELDS || h.biCompression == kBiAlphaBitfields;
  if (h.biCompression != BI_RGB && !bitfields) return kUnsupported;
  // The 64-byte header is OS/2's, where compression 3 means something else.
  if (bitfields && (biSize == 64 || (bpp != 16 && bpp != 32))) return kUnsupported;

  // INT32_MIN is refused because negating it below would overflow.
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return kBadHeader;
  out->width = h.biWidth;
  out->topDown = h.biHeight < 0;
  out->height = out->topDown ? -h.biHeight : h.biHeight;
  if (out->width > kMaxDimension || out->height > kMaxDimension) return kTooLarge;
  out->bitCount = bpp;
  out->stride = static_cast<uint64_t>(DibStride(out->width, bpp));  // fits: width <= kMaxDimension
  out->pixelBytes = out->stride * static_cast<uint64_t>(out->height);
  if (out->pixelBytes > kMaxPixelBytes) return kTooLarge;

  uint64_t pos = 14 + uint64_t{biSize};  // where masks or the colour table start
  if (bpp == 16 || bpp == 32) {
    uint32_t r = bpp == 16 ? 0x7C00 : 0xFF0000, g = bpp == 16 ? 0x03E0 : 0xFF00, b = bpp == 16 ? 0x1F : 0xFF;
    if (bitfields) {
      const uint8_t* m = nullptr;
      // Headers of 52 bytes and up carry the masks at offset 40; a 40-byte header is followed by
      // them.
      if (biSize >= 52) {
        m = ih + 40;
      } else {
        const uint64_t maskBytes = h.biCompression == kBiAlphaBitfields ? 16 : 12;
        if (pos + maskBytes > headSize) return kTruncated;
        m = head + pos;
        pos += maskBytes;
      }
      r = U32(m);
      g = U32(m + 4);
      b = U32(m + 8);
    }
    if (!MakeMask(r, bpp, &out->red) || !MakeMask(g, bpp, &out->green) || !MakeMask(b, bpp, &out->blue))
      return kBadHeader;
    if ((r & g) || (r & b) || (g & b) || (r | g | b) == 0) return kBadHeader;
  }

  if (offBits < pos) return kBadHeader;
  if (bpp <= 8) {
    const uint64_t maxColors = uint64_t{1} << bpp;
    const uint64_t entry = core ? 3 : 4;
    const uint64_t room = (offBits - pos) / entry;
    // Example, 8 bits, biClrUsed 0: offBits 1078 leaves (1078 - 54) / 4 = 256 entries; offBits 454
    // leaves room for 100 and the table is cut to 100, but with biClrUsed 256 the same file is
    // refused.
    uint64_t count = h.biClrUsed ? h.biClrUsed : maxColors;
    if (count > maxColors) return kBadHeader;
    if (count > room) {
      // A table cut short by the pixel offset is tolerated only when the
      // header did not name its length.
      if (h.biClrUsed) return kBadHeader;
      count = room;
    }
    if (count == 0) return kBadHeader;
    if (pos + count * entry > headSize) return kTruncated;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* c = head + pos + i * entry;
      out->colors[i] = RGBQUAD{c[0], c[1], c[2], 0};
    }
    out->colorCount = static_cast<int>(count);
  }

  out->pixelOffset = offBits;
  // Checked as a subtraction so a huge offset or size cannot wrap.
  if (offBits > fileSize || out->pixelBytes > fileSize - offBits) return kTruncated;
  return kOk;
}

}  // namespace vic32
