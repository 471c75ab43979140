// Bitmap file headers, parsed and checked before a single pixel is read.
//
// ParseBmp sees the first bytes of a file and the file's total size. It
// accepts the 12-byte core header and the 40/52/56/64/108/124-byte info
// headers, uncompressed rows (BI_RGB) at 1, 4, 8, 16, 24 and 32 bits, and
// BI_BITFIELDS / BI_ALPHABITFIELDS at 16 and 32 bits. Every size and offset is
// checked against the file's size in 64-bit arithmetic, so that what it
// returns can be read without further checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/display/dib.h"

namespace vic32 {

// Enough of a file's start to hold the largest header, masks and colour table.
constexpr size_t kHeadBytes = 14 + 124 + 16 + 256 * 4;

struct ChannelMask {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
};

struct BmpLayout {
  BITMAPINFOHEADER header{};  // what bmpinfo reports: the file's header, biSize 40
  int32_t width = 0;
  int32_t height = 0;  // always positive
  bool topDown = false;
  int bitCount = 0;
  // For 16 and 32 bits: where red, green and blue sit in a pixel. BI_RGB files
  // get the implied 5-5-5 or 8-8-8 layout.
  ChannelMask red, green, blue;
  RGBQUAD colors[256]{};
  int colorCount = 0;  // entries read into `colors` (1, 4 and 8 bits only)
  uint64_t pixelOffset = 0;
  uint64_t stride = 0;      // bytes per row, padded to 4
  uint64_t pixelBytes = 0;  // stride * height
};

// Fills `out` from `head` (the first min(fileSize, kHeadBytes) bytes of the
// file). Returns kOk or the Result that says why the file is refused.
int ParseBmp(const uint8_t* head, size_t headSize, uint64_t fileSize, BmpLayout* out);

// True when the masks are the plain 5-5-5 (16 bits) or 8-8-8 (32 bits) ones,
// so rows can be taken as they are.
bool HasNativeMasks(const BmpLayout& layout);

}  // namespace vic32
