#include "components/vic32/resample.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "components/vic32/vic32_errors.h"

namespace vic32 {
namespace {

constexpr int kWeightBits = 14;
constexpr int32_t kOne = 1 << kWeightBits;

struct Lut5 {
  uint8_t to5[256];
  uint8_t from5[32];
  constexpr Lut5() : to5(), from5() {
    for (int c = 0; c < 256; ++c) to5[c] = static_cast<uint8_t>((c * 31 + 127) / 255);
    for (int v = 0; v < 32; ++v) from5[v] = static_cast<uint8_t>((v << 3) | (v >> 2));
  }
};
constexpr Lut5 kLut5;

// For every output coordinate along one axis: the first source coordinate and
// the weights of the source coordinates from there on.
struct AxisTaps {
  std::vector<int> start, count, offset;
  std::vector<int32_t> weights;
  int maxCount = 0;
};

void AddTaps(AxisTaps* t, int first, const std::vector<int64_t>& parts, int64_t total) {
  // Rounding the running sum keeps every weight non-negative and makes them
  // add up to exactly kOne.
  t->start.push_back(first);
  t->offset.push_back(static_cast<int>(t->weights.size()));
  t->count.push_back(static_cast<int>(parts.size()));
  int64_t cum = 0, prev = 0;
  for (int64_t p : parts) {
    cum += p;
    const int64_t rounded = (cum * kOne + total / 2) / total;
    t->weights.push_back(static_cast<int32_t>(rounded - prev));
    prev = rounded;
  }
  t->maxCount = std::max(t->maxCount, static_cast<int>(parts.size()));
}

AxisTaps MakeTaps(int src, int dst) {
  AxisTaps t;
  std::vector<int64_t> parts;
  const int64_t s = src, d = dst;
  for (int64_t i = 0; i < d; ++i) {
    parts.clear();
    if (dst < src) {
      // Output pixel i covers [i*s, (i+1)*s) where one source pixel is d wide.
      const int64_t lo = i * s, hi = (i + 1) * s;
      const int64_t first = lo / d, last = (hi - 1) / d;
      for (int64_t j = first; j <= last; ++j) parts.push_back(std::min(hi, (j + 1) * d) - std::max(lo, j * d));
      AddTaps(&t, static_cast<int>(first), parts, s);
    } else if (dst == src) {
      AddTaps(&t, static_cast<int>(i), {1}, 1);
    } else {
      // Source position of the output pixel's centre, in units of 1/(2d):
      // x = ((2i+1)s - d) / 2d, clamped to the outer pixel centres.
      const int64_t num = (2 * i + 1) * s - d, den = 2 * d;
      if (num <= 0) {
        AddTaps(&t, 0, {1}, 1);
      } else if (num >= (s - 1) * den) {
        AddTaps(&t, src - 1, {1}, 1);
      } else {
        const int64_t j = num / den, frac = num % den;
        AddTaps(&t, static_cast<int>(j), {den - frac, frac}, den);
      }
    }
  }
  return t;
}

struct Rgb {
  uint8_t b, g, r;
};

// The colour table entry nearest to a colour, remembered for runs of equal
// pixels.
class Quantizer {
 public:
  Quantizer(const RGBQUAD* colors, int count) : m_colors(colors), m_count(count) {}
  uint8_t Index(uint8_t b, uint8_t g, uint8_t r) {
    const uint32_t key = b | (g << 8) | (r << 16);
    if (key == m_lastKey) return m_lastIndex;
    int best = 0;
    int bestDist = 1 << 30;
    for (int i = 0; i < m_count; ++i) {
      const int db = b - m_colors[i].rgbBlue, dg = g - m_colors[i].rgbGreen, dr = r - m_colors[i].rgbRed;
      const int dist = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
      if (dist < bestDist) {
        bestDist = dist;
        best = i;
      }
    }
    m_lastKey = key;
    m_lastIndex = static_cast<uint8_t>(best);
    return m_lastIndex;
  }

 private:
  const RGBQUAD* m_colors;
  int m_count;
  uint32_t m_lastKey = 0xFFFFFFFF;
  uint8_t m_lastIndex = 0;
};

// Row y of `v` as BGR bytes: 24-bit rows are returned in place, others are
// expanded into `scratch` (width * 3 bytes).
const uint8_t* BgrRow(const ImageView& v, int y, uint8_t* scratch) {
  const uint8_t* row = v.pixels + static_cast<size_t>(y) * v.stride;
  const int w = v.width;
  switch (v.bitCount) {
    case 24:
      return row;
    case 32:
      for (int x = 0; x < w; ++x) {
        scratch[3 * x] = row[4 * x];
        scratch[3 * x + 1] = row[4 * x + 1];
        scratch[3 * x + 2] = row[4 * x + 2];
      }
      return scratch;
    case 16:
      for (int x = 0; x < w; ++x) {
        const unsigned p = row[2 * x] | (row[2 * x + 1] << 8);
        scratch[3 * x] = kLut5.from5[p & 31];
        scratch[3 * x + 1] = kLut5.from5[(p >> 5) & 31];
        scratch[3 * x + 2] = kLut5.from5[(p >> 10) & 31];
      }
      return scratch;
    default: {
      const int bpp = v.bitCount, perByte = 8 / bpp, mask = (1 << bpp) - 1;
      for (int x = 0; x < w; ++x) {
        const int shift = 8 - bpp * (x % perByte + 1);
        const int index = (row[x / perByte] >> shift) & mask;
        const RGBQUAD c = index < v.colorCount ? v.colors[index] : RGBQUAD{0, 0, 0, 0};
        scratch[3 * x] = c.rgbBlue;
        scratch[3 * x + 1] = c.rgbGreen;
        scratch[3 * x + 2] = c.rgbRed;
      }
      return scratch;
    }
  }
}

// Packs a BGR row into row y of `v`.
void PutRow(const uint8_t* bgr, const ImageView& v, int y, Quantizer* q) {
  uint8_t* row = v.pixels + static_cast<size_t>(y) * v.stride;
  const int w = v.width;
  switch (v.bitCount) {
    case 24:
      if (row != bgr) std::memcpy(row, bgr, static_cast<size_t>(w) * 3);
      return;
    case 32:
      for (int x = 0; x < w; ++x) {
        row[4 * x] = bgr[3 * x];
        row[4 * x + 1] = bgr[3 * x + 1];
        row[4 * x + 2] = bgr[3 * x + 2];
        row[4 * x + 3] = 0;
      }
      return;
    case 16:
      for (int x = 0; x < w; ++x) {
        const unsigned p = kLut5.to5[bgr[3 * x]] | (kLut5.to5[bgr[3 * x + 1]] << 5) | (kLut5.to5[bgr[3 * x + 2]] << 10);
        row[2 * x] = static_cast<uint8_t>(p);
        row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
      }
      return;
    default: {
      const int bpp = v.bitCount, perByte = 8 / bpp;
      std::memset(row, 0, static_cast<size_t>(v.stride));
      for (int x = 0; x < w; ++x) {
        const int shift = 8 - bpp * (x % perByte + 1);
        row[x / perByte] |= static_cast<uint8_t>(q->Index(bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]) << shift);
      }
      return;
    }
  }
}

bool SamePalette(const ImageView& a, const ImageView& b) {
  if (a.bitCount > 8) return true;
  return a.colorCount == b.colorCount &&
         std::memcmp(a.colors, b.colors, sizeof(RGBQUAD) * static_cast<size_t>(a.colorCount)) == 0;
}

}  // namespace

uint8_t To5(uint8_t c) { return kLut5.to5[c]; }
uint8_t From5(unsigned v) { return kLut5.from5[v & 31]; }

int Resample(const ImageView& src, const ImageView& dst) {
  try {
    Quantizer quantizer(dst.colors, dst.colorCount);
    const size_t srcRowBytes = static_cast<size_t>(src.width) * 3;
    const size_t dstRowBytes = static_cast<size_t>(dst.width) * 3;

    if (src.width == dst.width && src.height == dst.height) {
      if (src.bitCount == dst.bitCount && SamePalette(src, dst)) {
        for (int y = 0; y < src.height; ++y)
          std::memcpy(dst.pixels + static_cast<size_t>(y) * dst.stride, src.pixels + static_cast<size_t>(y) * src.stride,
                      static_cast<size_t>(std::min(src.stride, dst.stride)));
        return kOk;
      }
      std::vector<uint8_t> scratch(srcRowBytes);
      for (int y = 0; y < src.height; ++y) PutRow(BgrRow(src, y, scratch.data()), dst, y, &quantizer);
      return kOk;
    }

    const AxisTaps tx = MakeTaps(src.width, dst.width);
    const AxisTaps ty = MakeTaps(src.height, dst.height);
    std::vector<uint8_t> scratch(srcRowBytes);
    std::vector<uint32_t> acc(srcRowBytes);
    std::vector<uint16_t> mid(srcRowBytes);  // vertically scaled row, 8.8 fixed point
    std::vector<uint8_t> out(dst.bitCount == 24 ? 0 : dstRowBytes);

    for (int y = 0; y < dst.height; ++y) {
      const int32_t* wy = ty.weights.data() + ty.offset[y];
      const int first = ty.start[y], n = ty.count[y];
      std::fill(acc.begin(), acc.end(), 0u);
      for (int k = 0; k < n; ++k) {
        const uint32_t w = static_cast<uint32_t>(wy[k]);
        if (w == 0) continue;
        const uint8_t* row = BgrRow(src, first + k, scratch.data());
        uint32_t* a = acc.data();
        for (size_t i = 0; i < srcRowBytes; ++i) a[i] += w * row[i];
      }
      for (size_t i = 0; i < srcRowBytes; ++i) mid[i] = static_cast<uint16_t>((acc[i] + 32) >> 6);

      uint8_t* o = dst.bitCount == 24 ? dst.pixels + static_cast<size_t>(y) * dst.stride : out.data();
      const uint16_t* m = mid.data();
      for (int x = 0; x < dst.width; ++x) {
        const int32_t* wx = tx.weights.data() + tx.offset[x];
        const uint16_t* p = m + static_cast<size_t>(tx.start[x]) * 3;
        uint32_t b = 1u << 21, g = 1u << 21, r = 1u << 21;
        for (int k = 0, c = tx.count[x]; k < c; ++k, p += 3) {
          const uint32_t w = static_cast<uint32_t>(wx[k]);
          b += w * p[0];
          g += w * p[1];
          r += w * p[2];
        }
        o[3 * x] = static_cast<uint8_t>(b >> 22);
        o[3 * x + 1] = static_cast<uint8_t>(g >> 22);
        o[3 * x + 2] = static_cast<uint8_t>(r >> 22);
      }
      if (dst.bitCount != 24) PutRow(o, dst, y, &quantizer);
    }
    return kOk;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace vic32
