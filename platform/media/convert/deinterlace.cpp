#include "platform/media/convert/deinterlace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
// the next pixel. `edges` says whether the edge-direction search may look
// three pixels either side.
template <bool kEdges>
void RebuildSpan(const Rows& r, uint8_t* __restrict out, int begin, int end, int s) {
  const uint8_t* __restrict up = r.up;
  const uint8_t* __restrict dn = r.down;
  for (int x = begin; x < end; ++x) {
    const int c = up[x], e = dn[x];
    // The other field's own value at this moment, and how much the picture
    // moves here (between its two samples of this line, and in the first
    // field's lines around it since the previous frame).
    const int d = (r.prevHere[x] + r.curHere[x]) >> 1;
    const int moveHere = Abs(r.prevHere[x] - r.curHere[x]) >> 1;
    const int moveAround = (Abs(r.prevUp[x] - c) + Abs(r.prevDown[x] - e)) >> 1;
    int diff = std::max(moveHere, moveAround);
    // A still value that does not sit between its vertical neighbours (a
    // thin line, a detail of one field) is allowed that much room too.
    const int b = (r.prevUp2[x] + r.curUp2[x]) >> 1;
    const int f = (r.prevDown2[x] + r.curDown2[x]) >> 1;
    const int hi = std::max(std::max(d - e, d - c), std::min(b - c, f - e));
    const int lo = std::min(std::min(d - e, d - c), std::max(b - c, f - e));
    diff = std::max(std::max(diff, lo), -hi);

    int spatial = (c + e) >> 1;
    if constexpr (kEdges) {
      // Edge direction: compare three pixels of the line above with three
      // of the line below, shifted opposite ways; the lowest score wins.
      auto score = [&](int k) {
        return Abs(up[x + (k - 1) * s] - dn[x - (k + 1) * s]) + Abs(up[x + k * s] - dn[x - k * s]) +
               Abs(up[x + (k + 1) * s] - dn[x - (k - 1) * s]);
      };
      auto along = [&](int k) { return (up[x + k * s] + dn[x - k * s]) >> 1; };
      int best = score(0) - 1;
      // Each side tries its steeper slope only when the shallow one won.
      const int sl1 = score(-1), sr1 = score(1);
      const int sl2 = score(-2), sr2 = score(2);
      int pick = spatial;
      if (sl1 < best) {
        best = sl1, pick = along(-1);
        if (sl2 < best) best = sl2, pick = along(-2);
      }
      if (sr1 < best) {
        best = sr1, pick = along(1);
        if (sr2 < best) best = sr2, pick = along(2);
      }
      spatial = pick;
    }
    spatial = std::clamp(spatial, d - diff, d + diff);
    out[x] = static_cast<uint8_t>(spatial);
  }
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
    const int mu = m > 0 ? m - 1 : m + 1, md = m + 1 < h ? m + 1 : m - 1;
    if (mu < 0 || md >= h) {  // a picture one line high
      std::memcpy(dst, cur(m), rowBytes);
      continue;
    }
    if (fresh) {
      // No earlier frame shows what stands still: interpolate.
      const uint8_t* a = cur(mu);
      const uint8_t* b = cur(md);
      for (int x = 0; x < rowBytes; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
      continue;
    }
    const int mu2 = m >= 2 ? m - 2 : m, md2 = m + 2 < h ? m + 2 : m;
    const Rows r{cur(mu), cur(md), prev(mu), prev(md), prev(m), cur(m), prev(mu2), cur(mu2), prev(md2), cur(md2)};
    const int margin = 3 * bpp;
    if (rowBytes <= 2 * margin) {
      RebuildSpan<false>(r, dst, 0, rowBytes, bpp);
    } else {
      RebuildSpan<false>(r, dst, 0, margin, bpp);
      RebuildSpan<true>(r, dst, margin, rowBytes - margin, bpp);
      RebuildSpan<false>(r, dst, rowBytes - margin, rowBytes, bpp);
    }
  }

  for (int m = 0; m < h; ++m) std::memcpy(prev(m), cur(m), rowBytes);
  m_havePrevious = true;
  return true;
}

}  // namespace platform::media::convert
