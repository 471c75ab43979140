#include "platform/media/convert/deinterlace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
// The vector helpers pass AVX registers by value between functions that are
// all inlined into one AVX2 function: no call crosses the ABI it warns of.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "platform/media/convert/convert.h"

namespace platform::media::convert {
namespace {

// Rows around one line to rebuild. The first field's lines of the current
// frame one and three above and below (`c1`, `e1`, `c3`, `e3`) and the
// previous frame's one above and below (`pc1`, `pe1`); the other field's
// lines zero, two and four away as it drew them half a frame before
// (`p0`..) and after (`n0`..) the moment shown.
struct Rows {
  const uint8_t* c1;
  const uint8_t* e1;
  const uint8_t* c3;
  const uint8_t* e3;
  const uint8_t* pc1;
  const uint8_t* pe1;
  const uint8_t* p0;
  const uint8_t* n0;
  const uint8_t* pm2;
  const uint8_t* nm2;
  const uint8_t* pp2;
  const uint8_t* np2;
  const uint8_t* pm4;
  const uint8_t* nm4;
  const uint8_t* pp4;
  const uint8_t* np4;
};

// Filter taps in 1/8192: a four-tap cubic within the first field, and, where
// the picture has vertical edges, the first field's low frequencies with the
// other field's high frequencies (the weights of the BBC's w3fdif work).
constexpr int kSp0 = 5077, kSp1 = 981;
constexpr int kLf0 = 4309, kLf1 = 213;
constexpr int kHf0 = 5570, kHf1 = 3801, kHf2 = 1016;

inline int Abs(int v) { return v < 0 ? -v : v; }

// One sample: the still value `d` (the other field's own, averaged over its
// two moments) where nothing moves; elsewhere the interpolation, kept within
// the motion measured here of the still value.
inline uint8_t RebuildSample(const Rows& r, int x) {
  const int c = r.c1[x], e = r.e1[x];
  const int p = r.p0[x], n = r.n0[x];
  const int d = (p + n) >> 1;
  const int moveHere = Abs(p - n);
  int diff = std::max(moveHere >> 1, (Abs(r.pc1[x] - c) + Abs(r.pe1[x] - e)) >> 1);
  if (diff == 0) return uint8_t(d);
  // A still value that does not sit between its vertical neighbours (a thin
  // line, a detail of one field) is allowed that much room too.
  const int b = ((r.pm2[x] + r.nm2[x]) >> 1) - c;
  const int f = ((r.pp2[x] + r.np2[x]) >> 1) - e;
  const int hi = std::max(std::max(d - e, d - c), std::min(b, f));
  const int lo = std::min(std::min(d - e, d - c), std::max(b, f));
  diff = std::max(std::max(diff, lo), -hi);
  int v;
  if (Abs(c - e) > moveHere)
    v = ((kHf0 * (p + n) - kHf1 * (r.pm2[x] + r.nm2[x] + r.pp2[x] + r.np2[x]) +
          kHf2 * (r.pm4[x] + r.nm4[x] + r.pp4[x] + r.np4[x])) >> 2) +
        kLf0 * (c + e) - kLf1 * (r.c3[x] + r.e3[x]);
  else
    v = kSp0 * (c + e) - kSp1 * (r.c3[x] + r.e3[x]);
  v >>= 13;
  return uint8_t(std::clamp(std::clamp(v, d - diff, d + diff), 0, 255));
}

void RebuildScalar(const Rows& r, uint8_t* out, int begin, int end) {
  for (int x = begin; x < end; ++x) out[x] = RebuildSample(r, x);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same per sample in 16-bit lanes. Products with the taps go through
// the high half of an unsigned multiply by the tap scaled to 2^16: each term
// is rounded down on its own, so a result may differ from the scalar one by
// one or two levels.
// The same per sample in 16-bit lanes, V::kLanes bytes at a time. A block
// where nothing moves is the still value alone. Products with the taps go
// through the high half of an unsigned multiply by the tap scaled to 2^16:
// each term is rounded down on its own, so a result may differ from the
// scalar one by a level or two.
template <class V>
struct Lanes {
  using R = typename V::Reg;
  // How far the result may stray from the still value, before the check
  // against the neighbours.
  [[gnu::always_inline]] static R Motion(R c, R e, R pc, R pe, R p, R n) {
    const R around = V::Srli(V::Add(V::AbsDiff(pc, c), V::AbsDiff(pe, e)), 1);
    return V::Max(V::Srli(V::AbsDiff(p, n), 1), around);
  }
  // `sm2`, `sp2`: the other field's two samples two lines above and below,
  // summed; `s4` the four samples four lines away, summed.
  [[gnu::always_inline]] static R Sample(R c, R e, R c3, R e3, R p, R n, R diff, R sm2, R sp2, R s4) {
    const R zero = V::Zero();
    const R pn = V::Add(p, n);
    const R d = V::Srli(pn, 1);
    const R moveHere = V::AbsDiff(p, n);
    const R still = V::CmpEq(diff, zero);
    const R b = V::Sub(V::Srli(sm2, 1), c);
    const R f = V::Sub(V::Srli(sp2, 1), e);
    const R de = V::Sub(d, e), dc = V::Sub(d, c);
    const R hi = V::Max(V::Max(de, dc), V::Min(b, f));
    const R lo = V::Min(V::Min(de, dc), V::Max(b, f));
    diff = V::Max(V::Max(diff, lo), V::Sub(zero, hi));
    const R ce = V::Add(c, e);
    const R ce3 = V::Add(c3, e3);
    const R sp = V::Sub(V::MulHi(ce, kSp0 * 8), V::MulHi(ce3, kSp1 * 8));
    const R hf = V::Add(V::Sub(V::Add(V::MulHi(pn, kHf0 * 2), V::MulHi(s4, kHf2 * 2)), V::MulHi(V::Add(sm2, sp2), kHf1 * 2)),
                        V::Sub(V::MulHi(ce, kLf0 * 8), V::MulHi(ce3, kLf1 * 8)));
    const R edges = V::CmpGt(V::AbsDiff(c, e), moveHere);
    R v = V::Select(edges, hf, sp);
    v = V::Min(V::Max(v, V::Sub(d, diff)), V::Add(d, diff));
    return V::Select(still, d, v);
  }
  static R Still(R p, R n) { return V::Srli(V::Add(p, n), 1); }
  static R Pair(const uint8_t* a, const uint8_t* b, int x) { return V::Add(V::Load(a + x), V::Load(b + x)); }
};

template <class V>
[[gnu::always_inline]] inline int RebuildVector(const Rows& r, uint8_t* out, int bytes) {
  using L = Lanes<V>;
  using R = typename V::Reg;
  int x = 0;
  for (; x + V::kLanes <= bytes; x += V::kLanes) {
    const R c = V::Load(r.c1 + x), e = V::Load(r.e1 + x);
    const R p = V::Load(r.p0 + x), n = V::Load(r.n0 + x);
    const R diff = L::Motion(c, e, V::Load(r.pc1 + x), V::Load(r.pe1 + x), p, n);
    if (V::IsZero(diff)) {
      V::Store(out + x, L::Still(p, n));
      continue;
    }
    const R s4 = V::Add(L::Pair(r.pm4, r.nm4, x), L::Pair(r.pp4, r.np4, x));
    V::Store(out + x, L::Sample(c, e, V::Load(r.c3 + x), V::Load(r.e3 + x), p, n, diff, L::Pair(r.pm2, r.nm2, x),
                                L::Pair(r.pp2, r.np2, x), s4));
  }
  return x;
}

// Two lines to rebuild, two rows apart, away from the picture's edges: the
// rows they share are loaded once. `cur[k]`, `prev[k]` are the rows k - 4
// lines from the upper one, for k = 0..10.
struct Rows2 {
  const uint8_t* cur[11];
  const uint8_t* prev[11];
};

template <class V>
[[gnu::always_inline]] inline int RebuildPairVector(const Rows2& r, uint8_t* outA, uint8_t* outB, int bytes) {
  using L = Lanes<V>;
  using R = typename V::Reg;
  int x = 0;
  for (; x + V::kLanes <= bytes; x += V::kLanes) {
    // First field: k = 1, 3, 5, 7, 9; the other: k = 0, 2, ... 10.
    const R c1 = V::Load(r.cur[3] + x), c2 = V::Load(r.cur[5] + x), c3 = V::Load(r.cur[7] + x);
    const R pA = V::Load(r.prev[4] + x), nA = V::Load(r.cur[4] + x);
    const R pB = V::Load(r.prev[6] + x), nB = V::Load(r.cur[6] + x);
    const R q2 = V::Load(r.prev[5] + x);
    const R diffA = L::Motion(c1, c2, V::Load(r.prev[3] + x), q2, pA, nA);
    const R diffB = L::Motion(c2, c3, q2, V::Load(r.prev[7] + x), pB, nB);
    if (V::IsZero(V::Or(diffA, diffB))) {
      V::Store(outA + x, L::Still(pA, nA));
      V::Store(outB + x, L::Still(pB, nB));
      continue;
    }
    const R c0 = V::Load(r.cur[1] + x), c4 = V::Load(r.cur[9] + x);
    const R s0 = L::Pair(r.prev[0], r.cur[0], x), s2 = L::Pair(r.prev[2], r.cur[2], x), s4 = V::Add(pA, nA);
    const R s6 = V::Add(pB, nB), s8 = L::Pair(r.prev[8], r.cur[8], x), s10 = L::Pair(r.prev[10], r.cur[10], x);
    V::Store(outA + x, L::Sample(c1, c2, c0, c3, pA, nA, diffA, s2, s6, V::Add(s0, s8)));
    V::Store(outB + x, L::Sample(c2, c3, c1, c4, pB, nB, diffB, s4, s8, V::Add(s2, s10)));
  }
  return x;
}

// Eight 16-bit lanes.
struct Sse2 {
  using Reg = __m128i;
  static constexpr int kLanes = 8;
  static Reg Zero() { return _mm_setzero_si128(); }
  static Reg Load(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static void Store(uint8_t* p, Reg v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }
  static bool IsZero(Reg v) { return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0xffff; }
  static Reg Add(Reg a, Reg b) { return _mm_add_epi16(a, b); }
  static Reg Or(Reg a, Reg b) { return _mm_or_si128(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm_sub_epi16(a, b); }
  static Reg Srli(Reg a, int n) { return _mm_srli_epi16(a, n); }
  static Reg Max(Reg a, Reg b) { return _mm_max_epi16(a, b); }
  static Reg Min(Reg a, Reg b) { return _mm_min_epi16(a, b); }
  static Reg AbsDiff(Reg a, Reg b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
  static Reg MulHi(Reg a, int k) { return _mm_mulhi_epu16(a, _mm_set1_epi16(int16_t(k))); }
  static Reg CmpEq(Reg a, Reg b) { return _mm_cmpeq_epi16(a, b); }
  static Reg CmpGt(Reg a, Reg b) { return _mm_cmpgt_epi16(a, b); }
  static Reg Select(Reg m, Reg a, Reg b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
};

// Sixteen 16-bit lanes.
struct Avx2 {
  using Reg = __m256i;
  static constexpr int kLanes = 16;
  [[gnu::target("avx2")]] static Reg Zero() { return _mm256_setzero_si256(); }
  [[gnu::target("avx2")]] static Reg Load(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  [[gnu::target("avx2")]] static void Store(uint8_t* p, Reg v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  [[gnu::target("avx2")]] static bool IsZero(Reg v) { return _mm256_testz_si256(v, v); }
  [[gnu::target("avx2")]] static Reg Add(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  [[gnu::target("avx2")]] static Reg Or(Reg a, Reg b) { return _mm256_or_si256(a, b); }
  [[gnu::target("avx2")]] static Reg Sub(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
  [[gnu::target("avx2")]] static Reg Srli(Reg a, int n) { return _mm256_srli_epi16(a, n); }
  [[gnu::target("avx2")]] static Reg Max(Reg a, Reg b) { return _mm256_max_epi16(a, b); }
  [[gnu::target("avx2")]] static Reg Min(Reg a, Reg b) { return _mm256_min_epi16(a, b); }
  [[gnu::target("avx2")]] static Reg AbsDiff(Reg a, Reg b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }
  [[gnu::target("avx2")]] static Reg MulHi(Reg a, int k) { return _mm256_mulhi_epu16(a, _mm256_set1_epi16(int16_t(k))); }
  [[gnu::target("avx2")]] static Reg CmpEq(Reg a, Reg b) { return _mm256_cmpeq_epi16(a, b); }
  [[gnu::target("avx2")]] static Reg CmpGt(Reg a, Reg b) { return _mm256_cmpgt_epi16(a, b); }
  [[gnu::target("avx2")]] static Reg Select(Reg m, Reg a, Reg b) { return _mm256_blendv_epi8(b, a, m); }
};

// Rows of one line of a pair, for the samples past the last whole block.
Rows LineOf(const Rows2& r, int k) {
  return {r.cur[k - 1],  r.cur[k + 1],  r.cur[k - 3],  r.cur[k + 3],  r.prev[k - 1], r.prev[k + 1],
          r.prev[k],     r.cur[k],      r.prev[k - 2], r.cur[k - 2],  r.prev[k + 2], r.cur[k + 2],
          r.prev[k - 4], r.cur[k - 4],  r.prev[k + 4], r.cur[k + 4]};
}

void RebuildLineSse2(const Rows& r, uint8_t* out, int bytes) {
  RebuildScalar(r, out, RebuildVector<Sse2>(r, out, bytes), bytes);
}
[[gnu::target("avx2")]] void RebuildLineAvx2(const Rows& r, uint8_t* out, int bytes) {
  RebuildScalar(r, out, RebuildVector<Avx2>(r, out, bytes), bytes);
}
void RebuildPairSse2(const Rows2& r, uint8_t* a, uint8_t* b, int bytes) {
  const int done = RebuildPairVector<Sse2>(r, a, b, bytes);
  RebuildScalar(LineOf(r, 4), a, done, bytes);
  RebuildScalar(LineOf(r, 6), b, done, bytes);
}
[[gnu::target("avx2")]] void RebuildPairAvx2(const Rows2& r, uint8_t* a, uint8_t* b, int bytes) {
  const int done = RebuildPairVector<Avx2>(r, a, b, bytes);
  RebuildScalar(LineOf(r, 4), a, done, bytes);
  RebuildScalar(LineOf(r, 6), b, done, bytes);
}
#endif

// Taken by the converters' instruction-set level at each call (a plain test
// at run time: an ifunc would run before the sanitizers' runtimes are ready).
void RebuildLine(const Rows& r, uint8_t* out, int bytes) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  const SimdLevel level = CurrentSimdLevel();
  if (level >= SimdLevel::AVX2) return RebuildLineAvx2(r, out, bytes);
  if (level >= SimdLevel::SSE2) return RebuildLineSse2(r, out, bytes);
#endif
  RebuildScalar(r, out, 0, bytes);
}

// Two lines at once where the instruction set allows; false when the caller
// must rebuild them one by one.
bool RebuildPair(const Rows2& r, uint8_t* a, uint8_t* b, int bytes) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  const SimdLevel level = CurrentSimdLevel();
  if (level >= SimdLevel::AVX2) return RebuildPairAvx2(r, a, b, bytes), true;
  if (level >= SimdLevel::SSE2) return RebuildPairSse2(r, a, b, bytes), true;
#endif
  (void)r, (void)a, (void)b, (void)bytes;
  return false;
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

  int doneUpTo = -1;  // the lower line of the last pair rebuilt
  for (int m = 0; m < h; ++m) {
    uint8_t* dst = out + ptrdiff_t(m) * outStride;
    if (isFirstField(m)) {
      std::memcpy(dst, cur(m), rowBytes);
      continue;
    }
    if (m <= doneUpTo) continue;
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
    if (m >= 4 && m + 6 < h) {
      Rows2 r2;
      for (int k = 0; k <= 10; ++k) r2.cur[k] = cur(m - 4 + k), r2.prev[k] = prev(m - 4 + k);
      if (RebuildPair(r2, dst, dst + 2 * ptrdiff_t(outStride), rowBytes)) {
        doneUpTo = m + 2;
        continue;
      }
    }
    // Rows k away, kept inside the picture on rows of the same field.
    auto near = [&](int k) {
      int row = m + k;
      while (row < 0) row += 2;
      while (row >= h) row -= 2;
      return row;
    };
    const Rows r{cur(near(-1)),  cur(near(1)),   cur(near(-3)),  cur(near(3)),   prev(near(-1)), prev(near(1)),
                 prev(m),        cur(m),         prev(near(-2)), cur(near(-2)),  prev(near(2)),  cur(near(2)),
                 prev(near(-4)), cur(near(-4)),  prev(near(4)),  cur(near(4))};
    RebuildLine(r, dst, rowBytes);
  }

  for (int m = 0; m < h; ++m) std::memcpy(prev(m), cur(m), rowBytes);
  m_havePrevious = true;
  return true;
}

}  // namespace platform::media::convert
