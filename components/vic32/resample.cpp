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

// For every output coordinate along one axis: the first source coordinate
// and `taps` weights for the source coordinates from there on. Every output
// has the same number of taps (padded with zero weights, the start moved back
// near the far edge), so the inner loops have a fixed trip count.
struct AxisTaps {
  std::vector<int> start;
  std::vector<int32_t> weights;  // taps per output, output after output
  int taps = 0;
};

struct RawTaps {
  int first;
  std::vector<int32_t> weights;
};

RawTaps Weights(int first, std::initializer_list<int64_t> parts, int64_t total) {
  // Rounding the running sum keeps every weight non-negative and makes them
  // add up to exactly kOne.
  RawTaps t{first, {}};
  int64_t cum = 0, prev = 0;
  for (int64_t p : parts) {
    cum += p;
    const int64_t rounded = (cum * kOne + total / 2) / total;
    t.weights.push_back(static_cast<int32_t>(rounded - prev));
    prev = rounded;
  }
  return t;
}

RawTaps AreaWeights(int64_t i, int64_t s, int64_t d) {
  // Output pixel i covers [i*s, (i+1)*s) where one source pixel is d wide.
  const int64_t lo = i * s, hi = (i + 1) * s;
  const int64_t first = lo / d, last = (hi - 1) / d;
  RawTaps t{static_cast<int>(first), {}};
  int64_t cum = 0, prev = 0;
  for (int64_t j = first; j <= last; ++j) {
    cum += std::min(hi, (j + 1) * d) - std::max(lo, j * d);
    const int64_t rounded = (cum * kOne + s / 2) / s;
    t.weights.push_back(static_cast<int32_t>(rounded - prev));
    prev = rounded;
  }
  return t;
}

RawTaps BilinearWeights(int64_t i, int64_t s, int64_t d) {
  // Source position of the output pixel's centre, in units of 1/(2d):
  // x = ((2i+1)s - d) / 2d, clamped to the outer pixel centres.
  const int64_t num = (2 * i + 1) * s - d, den = 2 * d;
  if (num <= 0) return Weights(0, {1}, 1);
  if (num >= (s - 1) * den) return Weights(static_cast<int>(s - 1), {1}, 1);
  const int64_t j = num / den, frac = num % den;
  return Weights(static_cast<int>(j), {den - frac, frac}, den);
}

AxisTaps MakeTaps(int src, int dst) {
  std::vector<RawTaps> raw;
  raw.reserve(static_cast<size_t>(dst));
  size_t taps = 1;
  for (int64_t i = 0; i < dst; ++i) {
    raw.push_back(dst < src ? AreaWeights(i, src, dst) : dst == src ? Weights(static_cast<int>(i), {1}, 1)
                                                                    : BilinearWeights(i, src, dst));
    taps = std::max(taps, raw.back().weights.size());
  }
  AxisTaps t;
  t.taps = static_cast<int>(taps);
  t.start.resize(static_cast<size_t>(dst));
  t.weights.assign(static_cast<size_t>(dst) * taps, 0);
  for (int i = 0; i < dst; ++i) {
    const RawTaps& r = raw[static_cast<size_t>(i)];
    // taps <= src always holds, so a start moved back stays at or above 0.
    const int start = std::min(r.first, src - t.taps);
    t.start[static_cast<size_t>(i)] = start;
    for (size_t k = 0; k < r.weights.size(); ++k)
      t.weights[static_cast<size_t>(i) * taps + static_cast<size_t>(r.first - start) + k] = r.weights[k];
  }
  return t;
}

// One row scaled across: out[x] = (sum of weights * in) + round >> shift, for
// the three channels of each pixel. N > 0 fixes the number of taps.
template <int N, typename In, typename Out>
void ScaleAcross(const AxisTaps& t, const In* in, Out* out, int width, int shift) {
  const int taps = N > 0 ? N : t.taps;
  const uint32_t round = 1u << (shift - 1);
  const int32_t* w = t.weights.data();
  for (int x = 0; x < width; ++x, w += taps) {
    const In* p = in + static_cast<size_t>(t.start[static_cast<size_t>(x)]) * 3;
    uint32_t b = round, g = round, r = round;
    for (int k = 0; k < taps; ++k, p += 3) {
      const uint32_t wk = static_cast<uint32_t>(w[k]);
      b += wk * p[0];
      g += wk * p[1];
      r += wk * p[2];
    }
    out[3 * x] = static_cast<Out>(b >> shift);
    out[3 * x + 1] = static_cast<Out>(g >> shift);
    out[3 * x + 2] = static_cast<Out>(r >> shift);
  }
}

template <typename In, typename Out>
void Across(const AxisTaps& t, const In* in, Out* out, int width, int shift) {
  switch (t.taps) {
    case 1: return ScaleAcross<1>(t, in, out, width, shift);
    case 2: return ScaleAcross<2>(t, in, out, width, shift);
    case 3: return ScaleAcross<3>(t, in, out, width, shift);
    case 4: return ScaleAcross<4>(t, in, out, width, shift);
    default: return ScaleAcross<0>(t, in, out, width, shift);
  }
}

struct Rgb {
  uint8_t b, g, r;
};

// The colour table entry nearest to a colour (distance weighted toward
// green, as the eye is), remembered in a small direct-mapped cache because
// scaled pictures repeat colours a lot.
class Quantizer {
 public:
  Quantizer(const RGBQUAD* colors, int count) : m_colors(colors), m_count(count) {}
  uint8_t Index(uint8_t b, uint8_t g, uint8_t r) {
    const uint32_t key = b | (g << 8) | (r << 16);
    if (m_cache.empty()) m_cache.assign(kCacheSize, Entry{kEmpty, 0});
    Entry& slot = m_cache[(key * 2654435761u) >> (32 - kCacheBits)];
    if (slot.key == key) return slot.index;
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
    slot = Entry{key, static_cast<uint8_t>(best)};
    return slot.index;
  }

 private:
  static constexpr int kCacheBits = 12;
  static constexpr size_t kCacheSize = size_t{1} << kCacheBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;  // no 24-bit colour has this key
  struct Entry {
    uint32_t key;
    uint8_t index;
  };
  const RGBQUAD* m_colors;
  int m_count;
  std::vector<Entry> m_cache;  // made on first use: most images never need it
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

    // Weights are 14-bit; the pass in between keeps 8 fraction bits
    // (at most 255 << 8), so no sum exceeds 32 bits.
    const AxisTaps tx = MakeTaps(src.width, dst.width);
    const AxisTaps ty = MakeTaps(src.height, dst.height);
    std::vector<uint8_t> scratch(srcRowBytes);
    std::vector<uint8_t> out(dstRowBytes);
    auto emit = [&](int y) {
      if (dst.bitCount == 24)
        std::memcpy(dst.pixels + static_cast<size_t>(y) * dst.stride, out.data(), dstRowBytes);
      else
        PutRow(out.data(), dst, y, &quantizer);
    };

    if (dst.height < src.height) {
      // Shrinking down: sum the source rows each output row covers, then
      // scale that sum across.
      std::vector<uint32_t> acc(srcRowBytes);
      std::vector<uint16_t> mid(srcRowBytes);
      for (int y = 0; y < dst.height; ++y) {
        const int32_t* wy = ty.weights.data() + static_cast<size_t>(y) * ty.taps;
        std::fill(acc.begin(), acc.end(), 0u);
        for (int k = 0; k < ty.taps; ++k) {
          const uint32_t w = static_cast<uint32_t>(wy[k]);
          if (w == 0) continue;
          const uint8_t* row = BgrRow(src, ty.start[static_cast<size_t>(y)] + k, scratch.data());
          uint32_t* a = acc.data();
          for (size_t i = 0; i < srcRowBytes; ++i) a[i] += w * row[i];
        }
        for (size_t i = 0; i < srcRowBytes; ++i) mid[i] = static_cast<uint16_t>((acc[i] + 32) >> 6);
        Across(tx, mid.data(), out.data(), dst.width, kWeightBits + 8);
        emit(y);
      }
    } else {
      // Growing (or keeping) the height: each output row blends at most two
      // source rows, each scaled across once and kept while rows need it.
      const int slots = ty.taps;  // 1 or 2
      std::vector<uint16_t> cache(static_cast<size_t>(slots) * dstRowBytes);
      int tag[2] = {-1, -1};
      for (int y = 0; y < dst.height; ++y) {
        const int first = ty.start[static_cast<size_t>(y)];
        const uint16_t* rows[2] = {};
        for (int k = 0; k < slots; ++k) {
          const int j = first + k, slot = j % slots;
          uint16_t* line = cache.data() + static_cast<size_t>(slot) * dstRowBytes;
          if (tag[slot] != j) {
            Across(tx, BgrRow(src, j, scratch.data()), line, dst.width, kWeightBits - 8);
            tag[slot] = j;
          }
          rows[k] = line;
        }
        const int32_t* wy = ty.weights.data() + static_cast<size_t>(y) * ty.taps;
        uint8_t* o = out.data();
        constexpr int kShift = kWeightBits + 8;
        constexpr uint32_t kRound = 1u << (kShift - 1);
        if (slots == 1) {
          const uint16_t* r0 = rows[0];
          for (size_t i = 0; i < dstRowBytes; ++i) o[i] = static_cast<uint8_t>((r0[i] + 128u) >> 8);
        } else {
          const uint32_t w0 = static_cast<uint32_t>(wy[0]), w1 = static_cast<uint32_t>(wy[1]);
          const uint16_t *r0 = rows[0], *r1 = rows[1];
          for (size_t i = 0; i < dstRowBytes; ++i)
            o[i] = static_cast<uint8_t>((w0 * r0[i] + w1 * r1[i] + kRound) >> kShift);
        }
        emit(y);
      }
    }
    return kOk;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace vic32
