#include "platform/media/convert/deinterlace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/media/convert/convert.h"

namespace platform::media::convert {
namespace {

// Rows around one line to rebuild: `up`/`down` are the first field's lines
// above and below (current frame, and the previous frame as `prevUp`,
// `prevDown`); `prevHere`/`curHere` the line itself as the other field drew
// it before and after the moment shown; `prevUp2`.. the other field's lines
// two above and below, before and after.
struct Rows {
  const uint8_t* up;
  const uint8_t* down;
  const uint8_t* prevUp;
  const uint8_t* prevDown;
  const uint8_t* prevHere;
  const uint8_t* curHere;
  const uint8_t* prevUp2;
  const uint8_t* curUp2;
  const uint8_t* prevDown2;
  const uint8_t* curDown2;
};

inline int Abs(int v) { return v < 0 ? -v : v; }

// Bytes [begin, end) of one line; `s` is the distance to the same channel of
// the next pixel. With kEdges the edge-direction search looks up to three
// pixels either side. Written without branches so that it vectorises.
template <bool kEdges>
[[gnu::always_inline]] inline void RebuildSpan(const Rows& r, uint8_t* __restrict out, int begin, int end, int s) {
  const uint8_t* __restrict up = r.up;
  const uint8_t* __restrict dn = r.down;
  const uint8_t* __restrict pUp = r.prevUp;
  const uint8_t* __restrict pDn = r.prevDown;
  const uint8_t* __restrict pHere = r.prevHere;
  const uint8_t* __restrict cHere = r.curHere;
  const uint8_t* __restrict pUp2 = r.prevUp2;
  const uint8_t* __restrict cUp2 = r.curUp2;
  const uint8_t* __restrict pDn2 = r.prevDown2;
  const uint8_t* __restrict cDn2 = r.curDown2;
  for (int x = begin; x < end; ++x) {
    const int c = up[x], e = dn[x];
    // The other field's own value at this moment, and how much the picture
    // moves here (between its two samples of this line, and in the first
    // field's lines around it since the previous frame).
    const int d = (pHere[x] + cHere[x]) >> 1;
    const int moveHere = Abs(pHere[x] - cHere[x]) >> 1;
    const int moveAround = (Abs(pUp[x] - c) + Abs(pDn[x] - e)) >> 1;
    int diff = std::max(moveHere, moveAround);
    // A still value that does not sit between its vertical neighbours (a
    // thin line, a detail of one field) is allowed that much room too.
    const int b = (pUp2[x] + cUp2[x]) >> 1;
    const int f = (pDn2[x] + cDn2[x]) >> 1;
    const int hi = std::max(std::max(d - e, d - c), std::min(b - c, f - e));
    const int lo = std::min(std::min(d - e, d - c), std::max(b - c, f - e));
    diff = std::max(std::max(diff, lo), -hi);

    int spatial = (c + e) >> 1;
    if constexpr (kEdges) {
      // Edge direction: three pixels of the line above against three of the
      // line below, shifted opposite ways; the lowest score wins, and each
      // side tries its steeper slope only when its shallow one won.
      const int u3 = up[x - 3 * s], u2 = up[x - 2 * s], u1 = up[x - s], u0 = c, v1 = up[x + s], v2 = up[x + 2 * s],
                v3 = up[x + 3 * s];
      const int d3 = dn[x - 3 * s], d2 = dn[x - 2 * s], d1 = dn[x - s], d0 = e, w1 = dn[x + s], w2 = dn[x + 2 * s],
                w3 = dn[x + 3 * s];
      const int s0 = Abs(u1 - d1) + Abs(u0 - d0) + Abs(v1 - w1) - 1;
      const int sl1 = Abs(u2 - d0) + Abs(u1 - w1) + Abs(u0 - w2);  // up leans left
      const int sl2 = Abs(u3 - w1) + Abs(u2 - w2) + Abs(u1 - w3);
      const int sr1 = Abs(u0 - d2) + Abs(v1 - d1) + Abs(v2 - d0);  // up leans right
      const int sr2 = Abs(v1 - d3) + Abs(v2 - d2) + Abs(v3 - d1);
      int best = s0, pick = spatial;
      const bool l1 = sl1 < best;
      best = l1 ? sl1 : best, pick = l1 ? (u1 + w1) >> 1 : pick;
      const bool l2 = l1 && sl2 < best;
      best = l2 ? sl2 : best, pick = l2 ? (u2 + w2) >> 1 : pick;
      const bool r1 = sr1 < best;
      best = r1 ? sr1 : best, pick = r1 ? (v1 + d1) >> 1 : pick;
      const bool r2 = r1 && sr2 < best;
      pick = r2 ? (v2 + d2) >> 1 : pick;
      spatial = pick;
    }
    out[x] = static_cast<uint8_t>(std::clamp(spatial, d - diff, d + diff));
  }
}

// One whole line.
[[gnu::always_inline]] inline void RebuildLineWith(const Rows& r, uint8_t* out, int rowBytes, int s) {
  const int margin = 3 * s;
  if (rowBytes <= 2 * margin) {
    RebuildSpan<false>(r, out, 0, rowBytes, s);
  } else {
    RebuildSpan<false>(r, out, 0, margin, s);
    RebuildSpan<true>(r, out, margin, rowBytes - margin, s);
    RebuildSpan<false>(r, out, rowBytes - margin, rowBytes, s);
  }
}

void RebuildLinePlain(const Rows& r, uint8_t* out, int rowBytes, int s) { RebuildLineWith(r, out, rowBytes, s); }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same built for AVX2, taken when the converters' instruction-set level
// allows it (a plain test at run time: an ifunc would run before the
// sanitizers' runtimes are ready).
__attribute__((target("avx2"))) void RebuildLineAvx2(const Rows& r, uint8_t* out, int rowBytes, int s) {
  RebuildLineWith(r, out, rowBytes, s);
}
#endif

void RebuildLine(const Rows& r, uint8_t* out, int rowBytes, int s) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (CurrentSimdLevel() >= SimdLevel::AVX2) return RebuildLineAvx2(r, out, rowBytes, s);
#endif
  RebuildLinePlain(r, out, rowBytes, s);
}

}  // namespace

bool Deinterlacer::Process(const Picture& in, bool topFieldFirst, uint8_t* out, int outStride) {
  const int w = in.width, h = in.height, bpp = in.bytesPerPixel;
  if (!in.data || !out || w <= 0 || h <= 0 || bpp < 1 || bpp > 4) return false;
  const int rowBytes = w * bpp;
  if (in.stride < rowBytes || outStride < rowBytes) return false;

  if (!m_havePrevious || m_width != w || m_height != h || m_bytesPerPixel != bpp) {
    // Nothing to compare with: the previous frame is the current one, and
    // every sample counts as moving.
    m_width = w, m_height = h, m_bytesPerPixel = bpp;
    m_previous.resize(size_t(rowBytes) * h);
    for (int m = 0; m < h; ++m) std::memcpy(&m_previous[size_t(m) * rowBytes], in.data + ptrdiff_t(m) * in.stride, rowBytes);
    m_havePrevious = false;
  }
  const bool fresh = !m_havePrevious;

  // Memory row m shows picture row (bottomUp ? h - 1 - m : m); the first
  // field holds the even picture rows when the top field comes first.
  const int firstParity = topFieldFirst ? 0 : 1;
  auto isFirstField = [&](int m) { return ((in.bottomUp ? h - 1 - m : m) & 1) == firstParity; };
  auto cur = [&](int m) { return in.data + ptrdiff_t(m) * in.stride; };
  auto prev = [&](int m) { return m_previous.data() + size_t(m) * rowBytes; };

  for (int m = 0; m < h; ++m) {
    uint8_t* dst = out + ptrdiff_t(m) * outStride;
    if (isFirstField(m)) {
      std::memcpy(dst, cur(m), rowBytes);
      continue;
    }
    if (h < 2) {  // a picture one line high: nothing to rebuild it from
      std::memcpy(dst, cur(m), rowBytes);
      continue;
    }
    const int mu = m > 0 ? m - 1 : m + 1, md = m + 1 < h ? m + 1 : m - 1;
    if (fresh) {
      // No earlier frame shows what stands still: interpolate.
      const uint8_t* a = cur(mu);
      const uint8_t* b = cur(md);
      for (int x = 0; x < rowBytes; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
      continue;
    }
    const int mu2 = m >= 2 ? m - 2 : m, md2 = m + 2 < h ? m + 2 : m;
    const Rows r{cur(mu), cur(md), prev(mu), prev(md), prev(m), cur(m), prev(mu2), cur(mu2), prev(md2), cur(md2)};
    RebuildLine(r, dst, rowBytes, bpp);
  }

  for (int m = 0; m < h; ++m) std::memcpy(prev(m), cur(m), rowBytes);
  m_havePrevious = true;
  return true;
}

}  // namespace platform::media::convert
