/*
 * Converts rows of pixels between the RGB and packed YUV formats, one row at a time. Convert
 * checks both frames, then for each row either copies bytes when the formats match, runs a direct
 * row kernel for the common pairs, or decodes up to kChunk pixels into a stack row of 0xFFRRGGBB
 * words and encodes them into the destination. Each kernel runs its widest allowed instruction set
 * first, counts how far it got, and lets narrower loops and a scalar loop finish the row, all
 * giving the same bytes. The level starts at what the processor reports and can be capped through
 * a shared atomic. Planar 4:2:0 frames are interleaved into YUY2 pieces and passed through
 * Convert.
 */
#include "platform/media/convert/convert.h"

#include "platform/display/dib.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
// Every SSE2 loop also tests the runtime level, so a level capped to Scalar falls through to the
// scalar loops.
#define ZORV_CONVERT_SSE2 1
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// SSSE3 and AVX2 kernels are compiled for those instruction sets alone and
// called only when the processor has them.
#include <immintrin.h>
#define ZORV_CONVERT_X86_EXT 1
// Lets single functions use SSSE3 or AVX2 instructions while the rest of the unit is built for the
// baseline instruction set.
#define ZORV_TARGET(isa) __attribute__((target(isa)))
#endif
#endif

namespace platform::media::convert {
namespace {

// Rows are converted in chunks through a scratch row of 0xFFRRGGBB words on
// the stack; the chunk is even so YUV pairs never straddle two chunks.
constexpr int kChunk = 1024;

// Higher numbers mean wider instruction sets, so a test such as lvl >= kSse2 also holds on SSSE3
// and AVX2 machines.
constexpr int kSse2 = int(SimdLevel::SSE2), kSsse3 = int(SimdLevel::SSSE3), kAvx2 = int(SimdLevel::AVX2);

// Checks AVX2 before SSSE3 so the widest reported set wins; without the x86 extensions the build's
// baseline decides between SSE2 and Scalar (0).
int DetectLevel() {
#if ZORV_CONVERT_X86_EXT
  // Needed before __builtin_cpu_supports when running during static initialization, as it does
  // here through g_bestLevel.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return kAvx2;
  if (__builtin_cpu_supports("ssse3")) return kSsse3;
  return kSse2;
#elif ZORV_CONVERT_SSE2
  return kSse2;
#else
  return 0;
#endif
}

// Computed once at static initialization; SetSimdLevel never stores a level above it.
const int g_bestLevel = DetectLevel();
// Shared by all threads; Convert loads it once per call, so a concurrent SetSimdLevel only affects
// later calls.
std::atomic<int> g_level{g_bestLevel};

// ---------------------------------------------------------------------------
// BT.601 limited range in 16-bit fixed point, scaled by 64. The SIMD and the
// scalar code do the same integer steps (including the 16-bit saturation), so
// a row gives the same bytes whichever path converted each pixel.
//   y64 = floor(Y * 256 * 19070 / 65536) - 1160   (1.164 * 64 * (Y - 16) + 32)
//   R = (y64 + 102 v) >> 6,  G = (y64 - 25 u - 52 v) >> 6,  B = (y64 + 129 u) >> 6
constexpr int kYMul = 19070;
constexpr int kYSub = 1160;
constexpr int kRv = 102, kGu = 25, kGv = 52, kBu = 129;

// Matches the saturating 16-bit adds of the SIMD path: with Y 255 and u 127 the blue sum 17835 +
// 16383 = 34218 becomes 32767 before the shift, and both paths must agree bit for bit.
inline int Sat16(int v) { return std::clamp(v, -32768, 32767); }
// Matches packus, which turns negatives into 0 and anything above 255 into 255.
inline uint32_t Clamp8(int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); }

// Worked numbers: Y 235 with u = v = 0 gives (235 << 8) * 19070 >> 16 = 17505, minus 1160 is
// 16345, >> 6 is 255 on every channel; Y 16 gives 1191 - 1160 = 31, >> 6 is 0.
inline uint32_t YuvToX(int y, int u, int v) {
  // The product stays within int: (255 << 8) * 19070 is about 1.24e9, and y64 ranges from -1160 to
  // 17835.
  const int y64 = (((y << 8) * kYMul) >> 16) - kYSub;
  const uint32_t r = Clamp8(Sat16(y64 + kRv * v) >> 6);
  const uint32_t g = Clamp8(Sat16(y64 - (kGu * u + kGv * v)) >> 6);
  const uint32_t b = Clamp8(Sat16(y64 + kBu * u) >> 6);
  // Alpha is forced to 0xFF so every word produced has the 0xFFRRGGBB form the encoders expect.
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// Writes B, G, R in memory order and drops the alpha byte.
inline void Put24(uint8_t* d, uint32_t p) {
  d[0] = static_cast<uint8_t>(p);
  d[1] = static_cast<uint8_t>(p >> 8);
  d[2] = static_cast<uint8_t>(p >> 16);
}

inline uint32_t Get24(const uint8_t* s) {
  return 0xFF000000u | (uint32_t{s[2]} << 16) | (uint32_t{s[1]} << 8) | s[0];
}

// Truncates each channel to its top five bits: red bits 19-23 move to 10-14, green 11-15 to 5-9,
// blue 3-7 to 0-4; alpha is masked away.
inline uint16_t XTo555(uint32_t p) {
  return static_cast<uint16_t>(((p >> 9) & 0x7C00) | ((p >> 6) & 0x03E0) | ((p >> 3) & 0x001F));
}
// Red bits 19-23 move to 11-15, green's top six bits 10-15 to 5-10, blue 3-7 to 0-4.
inline uint16_t XTo565(uint32_t p) {
  return static_cast<uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
}

// memcpy reads and writes 16- and 32-bit values at any byte position without alignment or aliasing
// trouble; values are in host order, little-endian on the x86 targets.
inline uint16_t Load16(const uint8_t* s) {
  uint16_t v;
  std::memcpy(&v, s, 2);
  return v;
}
inline void Store16(uint8_t* d, uint16_t v) { std::memcpy(d, &v, 2); }
inline uint32_t Load32(const uint8_t* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}
inline void Store32(uint8_t* d, uint32_t v) { std::memcpy(d, &v, 4); }

#if ZORV_CONVERT_SSE2
// Eight pixels of YUY2 (or UYVY) to 16-bit R, G, B lanes, before the >> 6.
template <bool kUyvy>
inline void Yuv8(__m128i s, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i lo = _mm_set1_epi16(0x00FF);
  // YUY2 holds luma in the even bytes, UYVY in the odd ones; each 16-bit lane ends up holding one
  // byte zero-extended.
  const __m128i y = kUyvy ? _mm_srli_epi16(s, 8) : _mm_and_si128(s, lo);
  __m128i c = kUyvy ? _mm_and_si128(s, lo) : _mm_srli_epi16(s, 8);  // u0 v0 u1 v1 ...
  // Centres chroma on zero, as the scalar path's - 128.
  c = _mm_sub_epi16(c, _mm_set1_epi16(128));
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  // Each 32-bit lane is one pixel pair with U in its low half and V in its high half; U is copied
  // into both halves so both pixels of the pair use it.
  const __m128i u = _mm_or_si128(_mm_and_si128(c, low16), _mm_slli_epi32(c, 16));
  // Likewise V is copied into both halves of each pair.
  const __m128i v = _mm_or_si128(_mm_srli_epi32(c, 16), _mm_andnot_si128(low16, c));
  // mulhi takes the high 16 bits of the unsigned product, equal to the scalar ((y << 8) * kYMul)
  // >> 16; y << 8 reaches at most 65280, which fits unsigned 16 bits.
  const __m128i y64 = _mm_sub_epi16(_mm_mulhi_epu16(_mm_slli_epi16(y, 8), _mm_set1_epi16(kYMul)),
                                    _mm_set1_epi16(kYSub));
  // With u and v in -128..127 the green term stays within ±9856, so wrapping multiplies and adds
  // are exact; only the final step against y64 can overflow, and it saturates like Sat16.
  const __m128i gAdd = _mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(kGu)),
                                     _mm_mullo_epi16(v, _mm_set1_epi16(kGv)));
  // The arithmetic shift keeps negative sums negative, so the later packus clamps them to 0,
  // matching Clamp8.
  r = _mm_srai_epi16(_mm_adds_epi16(y64, _mm_mullo_epi16(v, _mm_set1_epi16(kRv))), 6);
  g = _mm_srai_epi16(_mm_subs_epi16(y64, gAdd), 6);
  b = _mm_srai_epi16(_mm_adds_epi16(y64, _mm_mullo_epi16(u, _mm_set1_epi16(kBu))), 6);
}

// Sixteen pixels of YUV to four registers of 0xFFRRGGBB words.
template <bool kUyvy>
inline void Yuv16ToX(const uint8_t* s, __m128i x[4]) {
  __m128i r0, g0, b0, r1, g1, b1;
  // Each 16-byte load is four pairs, eight pixels; the two loads read exactly 32 bytes.
  Yuv8<kUyvy>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), r0, g0, b0);
  Yuv8<kUyvy>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), r1, g1, b1);
  // packus clamps each lane to 0..255 and leaves pixels 0-15 in byte order.
  const __m128i r = _mm_packus_epi16(r0, r1);
  const __m128i g = _mm_packus_epi16(g0, g1);
  const __m128i b = _mm_packus_epi16(b0, b1);
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  // Interleaving B with G and R with 0xFF gives bytes B, G, R, A, which read as 0xFFRRGGBB words;
  // x[0] holds pixels 0-3 and x[3] pixels 12-15.
  const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
  const __m128i raLo = _mm_unpacklo_epi8(r, ff), raHi = _mm_unpackhi_epi8(r, ff);
  x[0] = _mm_unpacklo_epi16(bgLo, raLo);
  x[1] = _mm_unpackhi_epi16(bgLo, raLo);
  x[2] = _mm_unpacklo_epi16(bgHi, raHi);
  x[3] = _mm_unpackhi_epi16(bgHi, raHi);
}

// Four 0xXXRRGGBB words to 12 BGR bytes in the low 12 bytes of the result.
inline __m128i XToBgr12(__m128i x) {
  const __m128i keepLo = _mm_set1_epi64x(0x0000000000FFFFFFLL);
  const __m128i keepHi = _mm_set1_epi64x(0x0000FFFFFF000000LL);
  // Within each 64-bit half, keeps the first pixel's three bytes and moves the second pixel's
  // bytes 4-6 down to 3-5, so each half starts with six packed bytes and no alpha.
  const __m128i t = _mm_or_si128(_mm_and_si128(x, keepLo), _mm_and_si128(_mm_srli_epi64(x, 8), keepHi));
  const __m128i first6 = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
  const __m128i next6 = _mm_set_epi32(0, -1, static_cast<int>(0xFFFF0000u), 0);
  // first6 keeps bytes 0-5; shifting right by two bytes brings the upper half's bytes 8-13 to
  // 6-11, kept by next6; bytes 12-15 end as zero.
  return _mm_or_si128(_mm_and_si128(t, first6), _mm_and_si128(_mm_srli_si128(t, 2), next6));
}

// 12 BGR bytes (in the low 12 bytes) to four 0x00RRGGBB words.
inline __m128i Bgr12ToX(__m128i s) {
  const __m128i lane0 = _mm_set_epi32(0, 0, -1, -1);
  // The reverse step: bytes 6-11 move up to 8-13 so each 64-bit half starts with two packed
  // pixels; bytes 12-15 of s are ignored.
  const __m128i z = _mm_or_si128(_mm_and_si128(s, lane0), _mm_andnot_si128(lane0, _mm_slli_si128(s, 2)));
  const __m128i keepLo = _mm_set1_epi64x(0x0000000000FFFFFFLL);
  const __m128i keepHi = _mm_set1_epi64x(0x00FFFFFF00000000LL);
  // Bytes 3-5 of each half move to 4-6 to form the second word; the top byte of every word is
  // zero, so callers OR in alpha.
  return _mm_or_si128(_mm_and_si128(z, keepLo), _mm_and_si128(_mm_slli_epi64(z, 8), keepHi));
}

// Four-lane form of XTo555 with the same shifts and masks; each result sits in the low 16 bits of
// its 32-bit lane.
inline __m128i XTo555x4(__m128i p) {
  const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 9), _mm_set1_epi32(0x7C00));
  const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 6), _mm_set1_epi32(0x03E0));
  const __m128i b = _mm_and_si128(_mm_srli_epi32(p, 3), _mm_set1_epi32(0x001F));
  return _mm_or_si128(_mm_or_si128(r, g), b);
}
inline __m128i XTo565x4(__m128i p) {
  const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0xF800));
  const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 5), _mm_set1_epi32(0x07E0));
  const __m128i b = _mm_and_si128(_mm_srli_epi32(p, 3), _mm_set1_epi32(0x001F));
  return _mm_or_si128(_mm_or_si128(r, g), b);
}
// Eight 32-bit lanes holding 16-bit values to eight 16-bit lanes (the sign
// extension keeps packs from saturating values above 0x7FFF).
inline __m128i Pack32To16(__m128i a, __m128i b) {
  // Example: 565 white 0xFFFF read as 65535 would saturate to 0x7FFF in packs; sign-extended it is
  // -1 and packs back to 0xFFFF.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
#endif

// ---------------------------------------------------------------------------
// Decoders: `n` pixels starting at pixel `x0` of a source row into words.

template <bool kUyvy>
void DecodeYuv(const uint8_t* row, int x0, int n, uint32_t* out, int lvl) {
  // Pixel x0 lies in pair x0 / 2 of four bytes; callers pass 0 or multiples of kChunk, so x0 is
  // even and pairs are never split.
  const uint8_t* s = row + (x0 / 2) * 4;
  int i = 0;
#if ZORV_CONVERT_SSE2
  // Sixteen pixels read exactly their 32 bytes, so no test beyond n is needed.
  for (; lvl >= kSse2 && i + 16 <= n; i += 16, s += 32) {
    __m128i x[4];
    Yuv16ToX<kUyvy>(s, x);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4 * k), x[k]);
  }
#endif
  // Steps a pair at a time; an odd n happens only at a row's end, where RowBytes counts the whole
  // last pair, and out[i + 1] is written only when that pixel is wanted.
  for (; i < n; i += 2, s += 4) {
    const int y0 = kUyvy ? s[1] : s[0];
    const int y1 = kUyvy ? s[3] : s[2];
    const int u = (kUyvy ? s[0] : s[1]) - 128;
    const int v = (kUyvy ? s[2] : s[3]) - 128;
    out[i] = YuvToX(y0, u, v);
    if (i + 1 < n) out[i + 1] = YuvToX(y1, u, v);
  }
}

void DecodeRgb24(const uint8_t* row, int x0, int n, int width, uint32_t* out, int lvl) {
  const uint8_t* s = row + x0 * 3;
  int i = 0;
#if ZORV_CONVERT_SSE2
  // Each load reads 16 bytes for 12: stay 6 pixels clear of the row's end.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  // Example: width 10 from x0 0 runs steps at i = 0 and i = 4 (needing 6 and 10 pixels); pixels 8
  // and 9 go to the scalar loop.
  for (; lvl >= kSse2 && i + 4 <= n && x0 + i + 6 <= width; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(Bgr12ToX(v), alpha));
  }
#endif
  for (; i < n; ++i) out[i] = Get24(s + 3 * i);
}

void DecodeRgb32(const uint8_t* row, int x0, int n, uint32_t* out) {
  const uint8_t* s = row + x0 * 4;
  // The source's fourth byte is ignored and alpha set to 0xFF.
  for (int i = 0; i < n; ++i) out[i] = Load32(s + 4 * i) | 0xFF000000u;
}

#if ZORV_CONVERT_SSE2
// Four 16-bit pixels (one per 32-bit lane) to 0x00RRGGBB words, widening by
// repeating the top bits as DecodeRgb555/565 do.
template <bool k565>
inline __m128i Rgb16x4ToX(__m128i w) {
  const __m128i m5 = _mm_set1_epi32(31);
  const __m128i r = _mm_and_si128(_mm_srli_epi32(w, k565 ? 11 : 10), m5);
  const __m128i g = _mm_and_si128(_mm_srli_epi32(w, 5), _mm_set1_epi32(k565 ? 63 : 31));
  const __m128i b = _mm_and_si128(w, m5);
  // Widening repeats the top bits: 5-bit 31 becomes 248 | 7 = 255, 16 becomes 128 | 4 = 132; 565
  // green 63 becomes 252 | 3 = 255.
  const __m128i r8 = _mm_or_si128(_mm_slli_epi32(r, 3), _mm_srli_epi32(r, 2));
  const __m128i g8 = k565 ? _mm_or_si128(_mm_slli_epi32(g, 2), _mm_srli_epi32(g, 4))
                          : _mm_or_si128(_mm_slli_epi32(g, 3), _mm_srli_epi32(g, 2));
  const __m128i b8 = _mm_or_si128(_mm_slli_epi32(b, 3), _mm_srli_epi32(b, 2));
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(r8, 16), _mm_slli_epi32(g8, 8)), b8);
}
#endif

// Widening repeats the top bits: 5-bit v -> (v << 3) | (v >> 2).
template <bool k565>
void DecodeRgb16(const uint8_t* row, int x0, int n, uint32_t* out, int lvl) {
  const uint8_t* s = row + x0 * 2;
  int i = 0;
#if ZORV_CONVERT_SSE2
  const __m128i zero = _mm_setzero_si128(), alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  // Each load is exactly eight requested pixels; unpacking with zero puts four of them into 32-bit
  // lanes for Rgb16x4ToX.
  for (; lvl >= kSse2 && i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_or_si128(Rgb16x4ToX<k565>(_mm_unpacklo_epi16(v, zero)), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                     _mm_or_si128(Rgb16x4ToX<k565>(_mm_unpackhi_epi16(v, zero)), alpha));
  }
#endif
  for (; i < n; ++i) {
    const uint32_t p = Load16(s + 2 * i);
    const uint32_t r = (p >> (k565 ? 11 : 10)) & 31, g = (p >> 5) & (k565 ? 63 : 31), b = p & 31;
    const uint32_t g8 = k565 ? (g << 2) | (g >> 4) : (g << 3) | (g >> 2);
    out[i] = 0xFF000000u | (((r << 3) | (r >> 2)) << 16) | (g8 << 8) | ((b << 3) | (b >> 2));
  }
}

// Only RGB24 needs the row width, because its 16-byte loads must know where the row ends; the
// other decoders read only their n pixels (YUV up to the end of the last pair).
void Decode(Format fmt, const uint8_t* row, int x0, int n, int width, uint32_t* out, int lvl) {
  switch (fmt) {
    case Format::YUY2: DecodeYuv<false>(row, x0, n, out, lvl); break;
    case Format::UYVY: DecodeYuv<true>(row, x0, n, out, lvl); break;
    case Format::RGB24: DecodeRgb24(row, x0, n, width, out, lvl); break;
    case Format::RGB32: DecodeRgb32(row, x0, n, out); break;
    case Format::RGB555: DecodeRgb16<false>(row, x0, n, out, lvl); break;
    case Format::RGB565: DecodeRgb16<true>(row, x0, n, out, lvl); break;
  }
}

// ---------------------------------------------------------------------------
// Encoders: `n` words into a destination row from pixel `x0` on.

void EncodeRgb24(const uint32_t* in, int x0, int n, int width, uint8_t* row, int lvl) {
  uint8_t* d = row + x0 * 3;
  int i = 0;
#if ZORV_CONVERT_SSE2
  // Each store writes 16 bytes for 12; the spare 4 land on the next pixels,
  // which are written afterwards. Stay 2 pixels clear of the row's end.
  for (; lvl >= kSse2 && i + 4 <= n && x0 + i + 6 <= width; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * i), XToBgr12(v));
  }
#endif
  // Put24 writes three bytes per pixel, so the tail never writes beyond pixel x0 + n - 1.
  for (; i < n; ++i) Put24(d + 3 * i, in[i]);
}

void EncodeRgb32(const uint32_t* in, int x0, int n, uint8_t* row) {
  uint8_t* d = row + x0 * 4;
  // The fourth byte is always written as 0xFF.
  for (int i = 0; i < n; ++i) Store32(d + 4 * i, in[i] | 0xFF000000u);
}

template <bool k565>
void EncodeRgb16(const uint32_t* in, int x0, int n, uint8_t* row, int lvl) {
  uint8_t* d = row + x0 * 2;
  int i = 0;
#if ZORV_CONVERT_SSE2
  // Two loads of four words become eight 16-bit pixels, one 16-byte store covering exactly pixels
  // i to i + 7.
  for (; lvl >= kSse2 && i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
    const __m128i v = k565 ? Pack32To16(XTo565x4(a), XTo565x4(b)) : Pack32To16(XTo555x4(a), XTo555x4(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), v);
  }
#endif
  for (; i < n; ++i) Store16(d + 2 * i, k565 ? XTo565(in[i]) : XTo555(in[i]));
}

void Encode(Format fmt, const uint32_t* in, int x0, int n, int width, uint8_t* row, int lvl) {
  switch (fmt) {
    case Format::RGB24: EncodeRgb24(in, x0, n, width, row, lvl); break;
    case Format::RGB32: EncodeRgb32(in, x0, n, row); break;
    case Format::RGB555: EncodeRgb16<false>(in, x0, n, row, lvl); break;
    case Format::RGB565: EncodeRgb16<true>(in, x0, n, row, lvl); break;
    case Format::YUY2:
    case Format::UYVY: break;  // refused by Convert
  }
}

// ---------------------------------------------------------------------------
// Direct row kernels for the hot paths: capture YUV to the renderer's and the
// file's RGB, 24-bit frames to a 15/16-bit desktop, and back for still
// frames. The SSSE3 and AVX2 loops return how many pixels they did; the SSE2
// and scalar loops finish the row.

#if ZORV_CONVERT_X86_EXT
// pshufb mask packing four 0xXXRRGGBB words into 12 BGR bytes (top 4 zero).
#define ZORV_BGR12_MASK 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1

// Sixteen pixels read 32 bytes, but the fourth 16-byte store starts at byte 36 and ends at 52,
// past their 48 bytes, hence room for 18; stores go in rising order so each one overwrites the
// previous one's four zero bytes; the count returned is a multiple of 16.
template <bool kUyvy>
ZORV_TARGET("ssse3") int YuvToRgb24Ssse3(const uint8_t* s, uint8_t* d, int width) {
  const __m128i pack = _mm_setr_epi8(ZORV_BGR12_MASK);
  int x = 0;
  for (; x + 18 <= width; x += 16, s += 32, d += 48) {
    __m128i v[4];
    Yuv16ToX<kUyvy>(s, v);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12 * k), _mm_shuffle_epi8(v[k], pack));
  }
  return x;
}

// Yuv8 on sixteen pixels (eight per 128-bit lane).
template <bool kUyvy>
ZORV_TARGET("avx2") inline void Yuv16Avx2(__m256i s, __m256i& r, __m256i& g, __m256i& b) {
  const __m256i lo = _mm256_set1_epi16(0x00FF);
  const __m256i y = kUyvy ? _mm256_srli_epi16(s, 8) : _mm256_and_si256(s, lo);
  __m256i c = kUyvy ? _mm256_and_si256(s, lo) : _mm256_srli_epi16(s, 8);
  c = _mm256_sub_epi16(c, _mm256_set1_epi16(128));
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i u = _mm256_or_si256(_mm256_and_si256(c, low16), _mm256_slli_epi32(c, 16));
  const __m256i v = _mm256_or_si256(_mm256_srli_epi32(c, 16), _mm256_andnot_si256(low16, c));
  const __m256i y64 = _mm256_sub_epi16(
      _mm256_mulhi_epu16(_mm256_slli_epi16(y, 8), _mm256_set1_epi16(kYMul)), _mm256_set1_epi16(kYSub));
  const __m256i gAdd = _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(kGu)),
                                        _mm256_mullo_epi16(v, _mm256_set1_epi16(kGv)));
  r = _mm256_srai_epi16(_mm256_adds_epi16(y64, _mm256_mullo_epi16(v, _mm256_set1_epi16(kRv))), 6);
  g = _mm256_srai_epi16(_mm256_subs_epi16(y64, gAdd), 6);
  b = _mm256_srai_epi16(_mm256_adds_epi16(y64, _mm256_mullo_epi16(u, _mm256_set1_epi16(kBu))), 6);
}

// Returns a multiple of 32; each step reads 64 bytes and its last store ends at byte 100, inside
// pixel 33.
template <bool kUyvy>
ZORV_TARGET("avx2") int YuvToRgb24Avx2(const uint8_t* s, uint8_t* d, int width) {
  const __m256i pack = _mm256_setr_epi8(ZORV_BGR12_MASK, ZORV_BGR12_MASK);
  const __m256i ff = _mm256_set1_epi8(-1);
  int x = 0;
  // 32 pixels a step; the last 16-byte store writes 4 spare bytes, so stay
  // 2 pixels clear of the row's end.
  for (; x + 34 <= width; x += 32, s += 64, d += 96) {
    __m256i r0, g0, b0, r1, g1, b1;
    Yuv16Avx2<kUyvy>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), r0, g0, b0);
    Yuv16Avx2<kUyvy>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)), r1, g1, b1);
    // Lane 0 holds pixels 0-7 then 16-23, lane 1 pixels 8-15 then 24-31.
    const __m256i r = _mm256_packus_epi16(r0, r1);
    const __m256i g = _mm256_packus_epi16(g0, g1);
    const __m256i b = _mm256_packus_epi16(b0, b1);
    const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
    const __m256i raLo = _mm256_unpacklo_epi8(r, ff), raHi = _mm256_unpackhi_epi8(r, ff);
    const __m256i q0 = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(bgLo, raLo), pack);  // 0-3 | 8-11
    const __m256i q1 = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(bgLo, raLo), pack);  // 4-7 | 12-15
    const __m256i q2 = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(bgHi, raHi), pack);  // 16-19 | 24-27
    const __m256i q3 = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(bgHi, raHi), pack);  // 20-23 | 28-31
    // The stores must stay in rising order: each writes 4 zero bytes that the next store, 12 bytes
    // later, overwrites with real pixels.
    auto put = [d](int at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d + at), v); };
    put(0, _mm256_castsi256_si128(q0));
    put(12, _mm256_castsi256_si128(q1));
    put(24, _mm256_extracti128_si256(q0, 1));
    put(36, _mm256_extracti128_si256(q1, 1));
    put(48, _mm256_castsi256_si128(q2));
    put(60, _mm256_castsi256_si128(q3));
    put(72, _mm256_extracti128_si256(q2, 1));
    put(84, _mm256_extracti128_si256(q3, 1));
  }
  return x;
}

// Eight BGR pixels (24 bytes: `a` = bytes 0-15, `b` = bytes 8-23) to 16-bit
// B, G, R lanes; pixels 0-4 come from a, 5-7 from b.
#define ZORV_PICK_A(o) o, -1, o + 3, -1, o + 6, -1, o + 9, -1, o + 12, -1, -1, -1, -1, -1, -1, -1
// Pixel 5 starts at row byte 15, which is byte 7 of b, hence o + 7; the -1 entries make pshufb
// write zero, so the picks from a and b can be ORed.
#define ZORV_PICK_B(o) -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, o + 7, -1, o + 10, -1, o + 13, -1

template <bool k565>
ZORV_TARGET("ssse3") inline __m128i Bgr8To16Ssse3(__m128i a, __m128i b) {
  const __m128i b16 = _mm_or_si128(_mm_shuffle_epi8(a, _mm_setr_epi8(ZORV_PICK_A(0))),
                                   _mm_shuffle_epi8(b, _mm_setr_epi8(ZORV_PICK_B(0))));
  const __m128i g16 = _mm_or_si128(_mm_shuffle_epi8(a, _mm_setr_epi8(ZORV_PICK_A(1))),
                                   _mm_shuffle_epi8(b, _mm_setr_epi8(ZORV_PICK_B(1))));
  const __m128i r16 = _mm_or_si128(_mm_shuffle_epi8(a, _mm_setr_epi8(ZORV_PICK_A(2))),
                                   _mm_shuffle_epi8(b, _mm_setr_epi8(ZORV_PICK_B(2))));
  // 555 places red's top five bits at 10-14 (<< 7) and green's at 5-9 (<< 2); 565 places red at
  // 11-15 and six green bits at 5-10; blue >> 3 gives 0-4; this truncation yields the same bits as
  // XTo555 and XTo565.
  const __m128i top5 = _mm_set1_epi16(0xF8);
  const __m128i rr = _mm_slli_epi16(_mm_and_si128(r16, top5), k565 ? 8 : 7);
  const __m128i gg = k565 ? _mm_slli_epi16(_mm_and_si128(g16, _mm_set1_epi16(0xFC)), 3)
                          : _mm_slli_epi16(_mm_and_si128(g16, top5), 2);
  return _mm_or_si128(_mm_or_si128(rr, gg), _mm_srli_epi16(b16, 3));
}

// Loads at s and s + 8 cover bytes 0-23, exactly the eight pixels, so the loop needs no room past
// them.
template <bool k565>
ZORV_TARGET("ssse3") int Rgb24To16Ssse3(const uint8_t* s, uint8_t* d, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8, s += 24, d += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), Bgr8To16Ssse3<k565>(a, b));
  }
  return x;
}

template <bool k565>
ZORV_TARGET("avx2") int Rgb24To16Avx2(const uint8_t* s, uint8_t* d, int width) {
  const __m256i pickB = _mm256_setr_epi8(ZORV_PICK_A(0), ZORV_PICK_A(0));
  const __m256i pickG = _mm256_setr_epi8(ZORV_PICK_A(1), ZORV_PICK_A(1));
  const __m256i pickR = _mm256_setr_epi8(ZORV_PICK_A(2), ZORV_PICK_A(2));
  const __m256i pickB2 = _mm256_setr_epi8(ZORV_PICK_B(0), ZORV_PICK_B(0));
  const __m256i pickG2 = _mm256_setr_epi8(ZORV_PICK_B(1), ZORV_PICK_B(1));
  const __m256i pickR2 = _mm256_setr_epi8(ZORV_PICK_B(2), ZORV_PICK_B(2));
  const __m256i top5 = _mm256_set1_epi16(0xF8);
  int x = 0;
  // pshufb works inside each 128-bit lane, so lane 1 is loaded 24 bytes (8 pixels) later and
  // repeats the SSSE3 steps on pixels 8-15; reads end at byte 47, the last byte of the 16 pixels.
  for (; x + 16 <= width; x += 16, s += 48, d += 32) {
    // Lane 0 works on pixels 0-7, lane 1 on pixels 8-15.
    const __m256i a = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24)), 1);
    const __m256i b = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), 1);
    const __m256i b16 = _mm256_or_si256(_mm256_shuffle_epi8(a, pickB), _mm256_shuffle_epi8(b, pickB2));
    const __m256i g16 = _mm256_or_si256(_mm256_shuffle_epi8(a, pickG), _mm256_shuffle_epi8(b, pickG2));
    const __m256i r16 = _mm256_or_si256(_mm256_shuffle_epi8(a, pickR), _mm256_shuffle_epi8(b, pickR2));
    const __m256i rr = _mm256_slli_epi16(_mm256_and_si256(r16, top5), k565 ? 8 : 7);
    const __m256i gg = k565 ? _mm256_slli_epi16(_mm256_and_si256(g16, _mm256_set1_epi16(0xFC)), 3)
                            : _mm256_slli_epi16(_mm256_and_si256(g16, top5), 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_or_si256(_mm256_or_si256(rr, gg), _mm256_srli_epi16(b16, 3)));
  }
  return x;
}
#endif

// Takes AVX2 or SSSE3 first, then the SSE2 loop with the same 18-pixel margin, then DecodeYuv in
// chunks with Put24 for whatever remains.
template <bool kUyvy>
void YuvRowToRgb24(const uint8_t* s, uint8_t* d, int width, int lvl) {
  int x = 0;
#if ZORV_CONVERT_X86_EXT
  if (lvl >= kAvx2) {
    x = YuvToRgb24Avx2<kUyvy>(s, d, width);
  } else if (lvl >= kSsse3) {
    x = YuvToRgb24Ssse3<kUyvy>(s, d, width);
  }
  // x is a multiple of 16 here, so (x / 2) * 4 covers whole pairs.
  s += (x / 2) * 4, d += 3 * x;
#endif
#if ZORV_CONVERT_SSE2
  for (; lvl >= kSse2 && x + 18 <= width; x += 16, s += 32, d += 48) {
    __m128i v[4];
    Yuv16ToX<kUyvy>(s, v);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12 * k), XToBgr12(v[k]));
  }
#endif
  // Keeps the stack buffer at kChunk words whatever the width; DecodeYuv gets x0 0 because s has
  // already moved.
  uint32_t tail[kChunk];
  while (x < width) {
    const int n = std::min(kChunk, width - x);
    DecodeYuv<kUyvy>(s, 0, n, tail, lvl);
    for (int i = 0; i < n; ++i) Put24(d + 3 * i, tail[i]);
    // Only the last chunk can have an odd n, so s always moves by whole pairs between chunks.
    s += (n / 2) * 4, d += 3 * n, x += n;
  }
}

// DecodeYuv's 0xFFRRGGBB words are the B, G, R, X bytes of RGB32 in little-endian memory, so they
// are copied straight in; x stays a multiple of kChunk, so each x0 is even.
template <bool kUyvy>
void YuvRowToRgb32(const uint8_t* s, uint8_t* d, int width, int lvl) {
  for (int x = 0; x < width; x += kChunk) {
    const int n = std::min(kChunk, width - x);
    uint32_t buf[kChunk];
    DecodeYuv<kUyvy>(s, x, n, buf, lvl);
    std::memcpy(d + 4 * x, buf, 4 * static_cast<size_t>(n));
  }
}

template <bool k565>
void Rgb24RowTo16(const uint8_t* s, uint8_t* d, int width, int lvl) {
  int x = 0;
#if ZORV_CONVERT_X86_EXT
  if (lvl >= kAvx2) {
    x = Rgb24To16Avx2<k565>(s, d, width);
  } else if (lvl >= kSsse3) {
    x = Rgb24To16Ssse3<k565>(s, d, width);
  }
  s += 3 * x, d += 2 * x;
#endif
#if ZORV_CONVERT_SSE2
  // The second load starts at byte 12 and reads to byte 27, inside pixel 9, hence room for 10
  // pixels while each step converts 8.
  for (; lvl >= kSse2 && x + 10 <= width; x += 8, s += 24, d += 16) {
    const __m128i a = Bgr12ToX(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    const __m128i b = Bgr12ToX(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)));
    const __m128i v = k565 ? Pack32To16(XTo565x4(a), XTo565x4(b)) : Pack32To16(XTo555x4(a), XTo555x4(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  }
#endif
  for (; x < width; ++x, s += 3, d += 2) {
    const uint32_t p = Get24(s);
    Store16(d, k565 ? XTo565(p) : XTo555(p));
  }
}


// 15/16-bit frames to 24-bit: still frames taken from a 15/16-bit stream.
template <bool k565>
void Rgb16RowToRgb24(const uint8_t* s, uint8_t* d, int width, int lvl) {
  int x = 0;
#if ZORV_CONVERT_SSE2
  const __m128i zero = _mm_setzero_si128();
  // The second 16-byte store ends at byte 28, inside pixel 9, hence room for 10; it also
  // overwrites the first store's four spare bytes.
  for (; lvl >= kSse2 && x + 10 <= width; x += 8, s += 16, d += 24) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), XToBgr12(Rgb16x4ToX<k565>(_mm_unpacklo_epi16(v, zero))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), XToBgr12(Rgb16x4ToX<k565>(_mm_unpackhi_epi16(v, zero))));
  }
#endif
  // The remaining pixels are decoded from the already advanced s, in chunks bounded by kChunk.
  uint32_t buf[kChunk];
  while (x < width) {
    const int n = std::min(kChunk, width - x);
    DecodeRgb16<k565>(s, 0, n, buf, lvl);
    for (int i = 0; i < n; ++i) Put24(d + 3 * i, buf[i]);
    s += 2 * n, d += 3 * n, x += n;
  }
}

using RowKernel = void (*)(const uint8_t*, uint8_t*, int, int);

// Returns nullptr for any other pair, which Convert then handles through Decode and Encode;
// matching formats are copied before this kernel is used.
RowKernel DirectKernel(Format from, Format to) {
  if (from == Format::YUY2 && to == Format::RGB24) return YuvRowToRgb24<false>;
  if (from == Format::UYVY && to == Format::RGB24) return YuvRowToRgb24<true>;
  if (from == Format::YUY2 && to == Format::RGB32) return YuvRowToRgb32<false>;
  if (from == Format::UYVY && to == Format::RGB32) return YuvRowToRgb32<true>;
  if (from == Format::RGB24 && to == Format::RGB555) return Rgb24RowTo16<false>;
  if (from == Format::RGB24 && to == Format::RGB565) return Rgb24RowTo16<true>;
  if (from == Format::RGB555 && to == Format::RGB24) return Rgb16RowToRgb24<false>;
  if (from == Format::RGB565 && to == Format::RGB24) return Rgb16RowToRgb24<true>;
  return nullptr;
}

// Checks the pointer, positive sizes and a stride at least one unpadded row long; the caller must
// supply height rows of stride bytes.
bool Valid(const ConstFrame& f) {
  return f.data != nullptr && f.width > 0 && f.height > 0 && f.stride >= RowBytes(f.fmt, f.width);
}

}  // namespace

int BytesPerPixel(Format fmt) {
  switch (fmt) {
    case Format::RGB24: return 3;
    case Format::RGB32: return 4;
    case Format::RGB555:
    case Format::RGB565:
    case Format::YUY2:
    case Format::UYVY: return 2;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

int RowBytes(Format fmt, int width) {
  // Example: YUY2 width 5 is three pairs, 12 bytes; RGB24 width 5 is 15 bytes.
  if (fmt == Format::YUY2 || fmt == Format::UYVY) return ((width + 1) / 2) * 4;
  return width * BytesPerPixel(fmt);
}


bool IsRgb(Format fmt) { return fmt != Format::YUY2 && fmt != Format::UYVY; }

SimdLevel CurrentSimdLevel() { return SimdLevel(g_level.load()); }

SimdLevel SetSimdLevel(SimdLevel cap) {
  // Example: capping at AVX2 on a processor with only SSSE3 stores SSSE3, and a negative cap
  // stores Scalar.
  g_level.store(std::clamp(int(cap), 0, g_bestLevel));
  return SimdLevel(g_level.load());
}

bool Convert(const ConstFrame& src, const Frame& dst) {
  // Converting dst to ConstFrame lets the same checks serve the destination.
  if (!Valid(src) || !Valid(ConstFrame(dst)) || !IsRgb(dst.fmt)) return false;
  if (src.width != dst.width || src.height != dst.height) return false;
  const int w = src.width, h = src.height;
  // When the row orders differ, source row h - 1 - i goes to destination row i, turning the
  // picture over.
  const bool flip = src.bottomUp != dst.bottomUp;
  // Relaxed order suffices because the level only selects among paths that give the same bytes.
  const int lvl = g_level.load(std::memory_order_relaxed);
  const RowKernel direct = DirectKernel(src.fmt, dst.fmt);
  const size_t rowBytes = static_cast<size_t>(RowBytes(dst.fmt, w));
  uint32_t scratch[kChunk];
  for (int i = 0; i < h; ++i) {
    const uint8_t* s = src.data + static_cast<ptrdiff_t>(flip ? h - 1 - i : i) * src.stride;
    uint8_t* d = dst.data + static_cast<ptrdiff_t>(i) * dst.stride;
    // Copies only the pixel bytes, so padding after each destination row is left alone.
    if (src.fmt == dst.fmt) {
      std::memcpy(d, s, rowBytes);
    } else if (direct) {
      direct(s, d, w, lvl);
    } else {
      // Chunks start at multiples of kChunk, which is even, keeping YUV pairs whole; Encode writes
      // at the same x.
      for (int x = 0; x < w; x += kChunk) {
        const int n = std::min(kChunk, w - x);
        Decode(src.fmt, s, x, n, w, scratch, lvl);
        Encode(dst.fmt, scratch, x, n, w, d, lvl);
      }
    }
  }
  return true;
}

size_t Planar420Size(Planar420 layout, int width, int height, int stride) {
  // 0 signals invalid sizes.
  if (width <= 0 || height <= 0 || stride < width) return 0;
  // Each chroma row serves two luma rows, so an odd height rounds up: height 3 needs 2 chroma
  // rows.
  const size_t rows = size_t(height + 1) / 2;
  // Example: width 5, height 3, stride 8 gives a 24-byte Y plane plus 16 bytes of chroma (NV12: 2
  // rows of 8; YU12: two planes of 2 rows of 4), 40 in all.
  const size_t chroma = layout == Planar420::NV12 ? rows * size_t(stride) : 2 * rows * size_t(stride / 2);
  return size_t(stride) * size_t(height) + chroma;
}

namespace {

// Interleaves `pairs` pixel pairs of a Y row and its chroma (U and V at
// uv[2i], uv[2i + 1], or from two rows) into YUY2.
void ToYuy2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int uvStep, int pairs, uint8_t* out, int lvl) {
  int i = 0;
#if ZORV_CONVERT_SSE2
  // Sixteen Y bytes interleaved with sixteen U,V bytes give Y0 U Y1 V for eight pairs.
  if (lvl >= kSse2 && uvStep == 2) {  // NV12: the chroma row is already U,V,U,V
    for (; i + 8 <= pairs; i += 8) {
      const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
      const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 2 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi8(yy, uv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi8(yy, uv));
    }
  } else if (lvl >= kSse2) {  // YU12: U and V from their own planes
    for (; i + 8 <= pairs; i += 8) {
      const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
      // Eight U and eight V bytes are first interleaved into U,V order, then interleaved with Y as
      // for NV12.
      const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi8(yy, uv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi8(yy, uv));
    }
  }
#endif
  // uvStep is 2 for NV12, where v points one byte past u, and 1 for YU12's separate planes.
  for (; i < pairs; ++i) {
    out[4 * i] = y[2 * i];
    out[4 * i + 1] = u[uvStep * i];
    out[4 * i + 2] = y[2 * i + 1];
    out[4 * i + 3] = v[uvStep * i];
  }
}

}  // namespace

bool ConvertPlanar420(const uint8_t* data, size_t size, int width, int height, int stride, Planar420 layout,
                      const Frame& dst) {
  if (!data || !Valid(ConstFrame(dst)) || !IsRgb(dst.fmt) || dst.width != width || dst.height != height) return false;
  const size_t need = Planar420Size(layout, width, height, stride);
  if (need == 0 || size < need) return false;
  const int lvl = g_level.load(std::memory_order_relaxed);
  // Chroma starts after height rows of the Y plane.
  const uint8_t* chroma = data + size_t(stride) * size_t(height);
  const int cStride = layout == Planar420::NV12 ? stride : stride / 2;
  // The size of the U plane, so YU12's V plane starts that far after U.
  const size_t vPlane = size_t(cStride) * size_t((height + 1) / 2);
  const int bpp = BytesPerPixel(dst.fmt);
  // An odd last pixel reads the Y byte past the row's width: the row is
  // copied out with its pair whole.
  constexpr int kPairs = kChunk / 2;
  // Room for kPairs pairs of YUY2, four bytes each.
  uint8_t yuy2[kChunk * 2];
  uint8_t lastPair[2];
  for (int row = 0; row < height; ++row) {
    const uint8_t* y = data + size_t(row) * size_t(stride);
    // row / 2 gives rows 0 and 1 chroma row 0, rows 2 and 3 chroma row 1, and so on.
    const uint8_t* c = chroma + size_t(row / 2) * size_t(cStride);
    const uint8_t* u = c;
    const uint8_t* v = layout == Planar420::NV12 ? c + 1 : c + vPlane;
    const int step = layout == Planar420::NV12 ? 2 : 1;
    // The row order is settled here, so the one-row pieces below are top-down on both sides and
    // Convert does not flip them.
    uint8_t* d = dst.data + static_cast<ptrdiff_t>(dst.bottomUp ? height - 1 - row : row) * dst.stride;
    const int pairs = (width + 1) / 2;
    for (int p = 0; p < pairs; p += kPairs) {
      const int n = std::min(kPairs, pairs - p);
      // Example: width 5 gives 3 pairs; the only piece has n 3 and pixels min(6, 5) = 5, odd, so
      // two pairs come from the row and the third from lastPair.
      const int pixels = std::min(2 * n, width - 2 * p);
      const bool odd = pixels % 2 != 0;
      ToYuy2(y + 2 * p, u + step * p, v + step * p, step, odd ? n - 1 : n, yuy2, lvl);
      if (odd) {
        // The last Y fills both slots; only the first pixel of that pair reaches the destination,
        // since Convert is given just pixels pixels.
        lastPair[0] = lastPair[1] = y[2 * (p + n - 1)];
        ToYuy2(lastPair, u + step * (p + n - 1), v + step * (p + n - 1), step, 1, yuy2 + 4 * (n - 1), lvl);
      }
      // The YUY2 stride n * 4 equals RowBytes for pixels, and the destination piece starts 2p
      // pixels into the row with a stride of one piece, so both frames pass Valid.
      if (!Convert(ConstFrame(yuy2, pixels, 1, n * 4, Format::YUY2, false),
                   Frame{d + static_cast<ptrdiff_t>(2 * p) * bpp, pixels, 1, pixels * bpp, dst.fmt, false}))
        return false;
    }
  }
  return true;
}

bool ToBgr24Bottom(const ConstFrame& src, uint8_t* dst, int dstStride) {
  // bottomUp true makes Convert flip any top-down source.
  return Convert(src, Frame{dst, src.width, src.height, dstStride, Format::RGB24, true});
}

std::vector<uint8_t> ToBgr24Bottom(const ConstFrame& src) {
  if (!Valid(src)) return {};
  // Rows are padded as DibStride gives; the vector starts zero-filled, so the padding bytes stay
  // zero.
  const int stride = ::DibStride(src.width, 24);
  std::vector<uint8_t> out(static_cast<size_t>(stride) * static_cast<size_t>(src.height));
  // Returns an empty vector when Convert refuses the source.
  if (!ToBgr24Bottom(src, out.data(), stride)) return {};
  return out;
}

}  // namespace platform::media::convert
