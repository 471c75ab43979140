// Pixel conversions: exact values between the RGB formats, BT.601 values from
// YUV within a small tolerance, row order, odd widths, every width around the
// vector loops' edges with guard bytes, refused arguments.
#include "platform/media/convert/convert.h"
#include "platform/display/dib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::media::convert::ConstFrame;
using platform::media::convert::Convert;
using platform::media::convert::Format;
using platform::media::convert::Frame;
using platform::media::convert::CurrentSimdLevel;
using platform::media::convert::RowBytes;
using platform::media::convert::SetSimdLevel;
using platform::media::convert::SimdLevel;
using platform::media::convert::ToBgr24Bottom;

// A colour in 0..255 channels; GetRgb returns -1 channels when the format is not RGB.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// gtest calls PrintTo to show Rgb values in failure messages.
void PrintTo(const Rgb& c, std::ostream* os) { *os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

const char* Name(Format f) {
  switch (f) {
    case Format::RGB24: return "RGB24";
    case Format::RGB32: return "RGB32";
    case Format::RGB555: return "RGB555";
    case Format::RGB565: return "RGB565";
    case Format::YUY2: return "YUY2";
    case Format::UYVY: return "UYVY";
  }
  return "?";
}

// The four RGB formats, used both as sources and as destinations.
constexpr std::array kRgbFormats = {Format::RGB24, Format::RGB32, Format::RGB555, Format::RGB565};

// Pixel access written from the byte layouts alone, independent of the code
// under test.
void PutRgb(Format f, uint8_t* row, int x, Rgb c) {
  switch (f) {
    case Format::RGB24:
      row[3 * x] = uint8_t(c.b), row[3 * x + 1] = uint8_t(c.g), row[3 * x + 2] = uint8_t(c.r);
      break;
    case Format::RGB32:
      row[4 * x] = uint8_t(c.b), row[4 * x + 1] = uint8_t(c.g), row[4 * x + 2] = uint8_t(c.r), row[4 * x + 3] = 0;
      break;
    case Format::RGB555: {
      // Each channel keeps its top five bits, with red in bits 10 to 14. For example, r=200 stores
      // 200>>3 = 25.
      const int v = ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3);
      row[2 * x] = uint8_t(v), row[2 * x + 1] = uint8_t(v >> 8);
      break;
    }
    case Format::RGB565: {
      const int v = ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3);
      row[2 * x] = uint8_t(v), row[2 * x + 1] = uint8_t(v >> 8);
      break;
    }
    default: FAIL();
  }
}

// Widening repeats each channel's top bits in its empty low bits. For example, a 5-bit 16 becomes
// 128|4 = 132, and a 6-bit 63 becomes 252|3 = 255.
Rgb GetRgb(Format f, const uint8_t* row, int x) {
  switch (f) {
    case Format::RGB24: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    case Format::RGB32: return {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    case Format::RGB555: {
      const int v = row[2 * x] | (row[2 * x + 1] << 8);
      const int r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
      return {(r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2)};
    }
    case Format::RGB565: {
      const int v = row[2 * x] | (row[2 * x + 1] << 8);
      const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
      return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
    }
    default: return {-1, -1, -1};
  }
}

// What a colour becomes after being stored in `f`.
Rgb Quantised(Format f, Rgb c) {
  // Four bytes hold one pixel of the widest format, RGB32.
  std::vector<uint8_t> px(4);
  PutRgb(f, px.data(), 0, c);
  return GetRgb(f, px.data(), 0);
}

// BT.601 limited range, in floating point.
Rgb Bt601(int y, int u, int v) {
  // The result is rounded and then clamped to 0..255. For example, Y=235 with neutral chroma gives
  // 1.164383*219 ≈ 255, which is white.
  const double yy = 1.164383 * (y - 16), cb = u - 128, cr = v - 128;
  auto c = [](double x) { return int(std::clamp(std::lround(x), 0L, 255L)); };
  return {c(yy + 1.596027 * cr), c(yy - 0.391762 * cb - 0.812968 * cr), c(yy + 2.017232 * cb)};
}

// frame points into bytes, so an Image may be returned or moved but not copied.
struct Image {
  std::vector<uint8_t> bytes;
  Frame frame;
};

// A frame with `pad` spare bytes after each row and a guard area after the
// last one, all filled with `fill`.
Image MakeImage(Format f, int w, int h, bool bottomUp, int pad = 0, uint8_t fill = 0xA5) {
  Image im;
  // Each row gets pad spare bytes, and 64 guard bytes follow the last row, so writes past the
  // frame can be detected.
  const int stride = RowBytes(f, w) + pad;
  im.bytes.assign(size_t(stride) * h + 64, fill);
  im.frame = Frame{im.bytes.data(), w, h, stride, f, bottomUp};
  return im;
}

uint8_t* RowOf(const Frame& f, int pictureRow) {
  // In a bottom-up frame, picture row 0 is the last row in memory. With h=3 it sits at memory row
  // 2.
  const int memRow = f.bottomUp ? f.height - 1 - pictureRow : pictureRow;
  return f.data + ptrdiff_t(memRow) * f.stride;
}

Rgb PatternColour(int x, int y) {
  static const Rgb kColours[] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                 {0, 0, 255},     {128, 64, 32},   {7, 8, 9},     {250, 3, 129},
                                 {33, 199, 77},   {100, 100, 100}, {1, 254, 127}, {200, 150, 4}};
  // The index steps by 5 across a row and by 7 down a column through the 12 colours, so
  // neighbouring pixels differ.
  return kColours[size_t(x * 5 + y * 7) % std::size(kColours)];
}

void FillYuv(const Frame& f, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(0, 255);
  for (int y = 0; y < f.height; ++y) {
    uint8_t* row = RowOf(f, y);
    // Only the pixel bytes are filled; the row padding keeps the image's fill value.
    for (int i = 0; i < RowBytes(f.fmt, f.width); ++i) row[i] = uint8_t(d(rng));
  }
}

Rgb ExpectedYuv(const Frame& f, int x, int y) {
  // Each 4-byte group holds two pixels. YUY2 stores them as Y0 U Y1 V and UYVY as U Y0 V Y1, and
  // both pixels share the group's U and V. For example, YUY2 pixel 5 reads its luma from byte 8+2.
  const uint8_t* p = RowOf(f, y) + (x / 2) * 4;
  const bool yuy2 = f.fmt == Format::YUY2;
  const int luma = yuy2 ? p[(x & 1) * 2] : p[(x & 1) * 2 + 1];
  const int u = yuy2 ? p[1] : p[0];
  const int v = yuy2 ? p[3] : p[2];
  return Bt601(luma, u, v);
}

int MaxDiff(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

TEST(ConvertRgb, WideningRepeatsTopBitsAndNarrowingTruncates) {
  struct Case {
    Format from;
    std::array<uint8_t, 2> word;
    Rgb expect;
  } cases[] = {
      {Format::RGB555, {0xFF, 0x7F}, {255, 255, 255}},
      {Format::RGB555, {0x00, 0x00}, {0, 0, 0}},
      {Format::RGB555, {0x10, 0x42}, {132, 132, 132}},  // 16,16,16 -> 128|4
      {Format::RGB555, {0x00, 0x7C}, {255, 0, 0}},
      {Format::RGB555, {0x01, 0x00}, {0, 0, 8}},
      {Format::RGB565, {0xE0, 0x07}, {0, 255, 0}},
      {Format::RGB565, {0x20, 0x00}, {0, 4, 0}},         // green 1 of 63 -> 4|0
      {Format::RGB565, {0x00, 0x80}, {132, 0, 0}},       // red 16 -> 128|4
      {Format::RGB565, {0xFF, 0xFF}, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    // A single 555 or 565 pixel, whose row is exactly 2 bytes.
    const ConstFrame src(c.word.data(), 1, 1, 2, c.from, false);
    std::array<uint8_t, 3> out{};
    ASSERT_TRUE(Convert(src, Frame{out.data(), 1, 1, 3, Format::RGB24, false}));
    EXPECT_EQ((Rgb{out[2], out[1], out[0]}), c.expect) << Name(c.from);
  }
  // Narrowing 24 -> 555/565 keeps the top bits.
  const std::array<uint8_t, 6> bgr = {0x07, 0xFF, 0x88, 0x08, 0x04, 0xFC};  // two pixels
  std::array<uint8_t, 4> w555{}, w565{};
  ASSERT_TRUE(Convert(ConstFrame(bgr.data(), 2, 1, 6, Format::RGB24, false),
                      Frame{w555.data(), 2, 1, 4, Format::RGB555, false}));
  ASSERT_TRUE(Convert(ConstFrame(bgr.data(), 2, 1, 6, Format::RGB24, false),
                      Frame{w565.data(), 2, 1, 4, Format::RGB565, false}));
  // Narrowing truncates and does not round. For the first pixel, 0x88>>3 = 17, 0xFF>>3 = 31 and
  // 0x07>>3 = 0.
  EXPECT_EQ(w555[0] | (w555[1] << 8), (0x88 >> 3) << 10 | (0xFF >> 3) << 5 | (0x07 >> 3));
  EXPECT_EQ(w555[2] | (w555[3] << 8), (0xFC >> 3) << 10 | (0x04 >> 3) << 5 | (0x08 >> 3));
  EXPECT_EQ(w565[0] | (w565[1] << 8), (0x88 >> 3) << 11 | (0xFF >> 2) << 5 | (0x07 >> 3));
  EXPECT_EQ(w565[2] | (w565[3] << 8), (0xFC >> 3) << 11 | (0x04 >> 2) << 5 | (0x08 >> 3));
}

// Every RGB pair, odd width, both row orders each side: each pixel must be
// the source colour as the destination can store it.
TEST(ConvertRgb, EveryPairEveryRowOrderExact) {
  // An odd width, so the last pixel has no partner at the end of a row.
  const int w = 7, h = 3;
  for (Format from : kRgbFormats) {
    for (Format to : kRgbFormats) {
      // Bit 0 of order makes the source bottom-up and bit 1 makes the destination bottom-up, which
      // covers all four combinations.
      for (int order = 0; order < 4; ++order) {
        const bool srcUp = order & 1, dstUp = order & 2;
        // The two frames get different paddings, so each stride differs from its row bytes and
        // from the other frame's stride.
        Image src = MakeImage(from, w, h, srcUp, 1);
        Image dst = MakeImage(to, w, h, dstUp, 3);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) PutRgb(from, RowOf(src.frame, y), x, PatternColour(x, y));
        ASSERT_TRUE(Convert(src.frame, dst.frame));
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            // The source format has already dropped low bits, so the expected colour is quantised
            // by the source format first and then by the destination format.
            const Rgb stored = Quantised(from, PatternColour(x, y));
            EXPECT_EQ(GetRgb(to, RowOf(dst.frame, y), x), Quantised(to, stored))
                << Name(from) << "->" << Name(to) << " srcUp=" << srcUp << " dstUp=" << dstUp << " at " << x << ","
                << y;
          }
          // Row padding stays untouched.
          const uint8_t* pad = RowOf(dst.frame, y) + RowBytes(to, w);
          EXPECT_TRUE(std::all_of(pad, pad + 3, [](uint8_t b) { return b == 0xA5; })) << Name(to);
        }
      }
    }
  }
}

// Every YUV source to every RGB destination, at widths around the vector
// loops' steps and the scratch chunk: values within 2 of BT.601, nothing
// written past a row's pixels or past the frame.
TEST(ConvertYuv, AllWidthsMatchBt601AndStayInsideRows) {
  // A fixed seed makes every run use the same YUV bytes.
  std::mt19937 rng(601);
  const int widths[] = {1, 2, 3, 5, 8, 15, 16, 17, 18, 19, 20, 33, 35, 703, 704, 1023, 1025, 1030, 2049};
  for (Format from : {Format::YUY2, Format::UYVY}) {
    for (Format to : kRgbFormats) {
      for (int w : widths) {
        const int h = 3;
        Image src = MakeImage(from, w, h, false);
        FillYuv(src.frame, rng);
        // The destination is bottom-up and filled with 0x5A, so writes into its padding or guard
        // area are visible.
        Image dst = MakeImage(to, w, h, true, 5, 0x5A);
        ASSERT_TRUE(Convert(src.frame, dst.frame));
        // Narrowing to 5 bits can turn a 1-step difference into one of 8.
        const int tolerance = (to == Format::RGB24 || to == Format::RGB32) ? 2 : 9;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            const Rgb got = GetRgb(to, RowOf(dst.frame, y), x);
            // The floating-point reference goes through the same quantisation as the destination
            // format, so the tolerance only covers arithmetic error.
            const Rgb want = Quantised(to, ExpectedYuv(src.frame, x, y));
            ASSERT_LE(MaxDiff(got, want), tolerance) << Name(from) << "->" << Name(to) << " w=" << w << " at " << x
                                                     << "," << y << " got " << ::testing::PrintToString(got)
                                                     << " want " << ::testing::PrintToString(want);
          }
          const uint8_t* pad = RowOf(dst.frame, y) + RowBytes(to, w);
          ASSERT_TRUE(std::all_of(pad, pad + 5, [](uint8_t b) { return b == 0x5A; }))
              << Name(from) << "->" << Name(to) << " w=" << w << " wrote into row padding";
        }
        // The guard area starts after h full strides, including the last row's padding.
        const uint8_t* guard = dst.bytes.data() + size_t(dst.frame.stride) * h;
        ASSERT_TRUE(std::all_of(guard, guard + 64, [](uint8_t b) { return b == 0x5A; }))
            << Name(from) << "->" << Name(to) << " w=" << w << " wrote past the frame";
      }
    }
  }
}

// The vector paths (whichever this processor has) give the bytes the scalar
// code gives, for every pair, at widths around each loop's step, and leave
// row padding alone; the tests above pin the scalar values.
TEST(ConvertSimd, EveryLevelGivesTheScalarBytes) {
  // The best level is saved so it can be restored when the test ends.
  const SimdLevel best = CurrentSimdLevel();
  std::mt19937 rng(7);
  const int widths[] = {1, 7, 8, 9, 10, 15, 16, 17, 18, 31, 32, 33, 34, 35, 47, 50, 66, 704, 1030};
  const Format sources[] = {Format::YUY2, Format::UYVY, Format::RGB24, Format::RGB32, Format::RGB555, Format::RGB565};
  for (Format from : sources) {
    for (Format to : kRgbFormats) {
      for (int w : widths) {
        Image src = MakeImage(from, w, 2, false, 3);
        std::uniform_int_distribution<int> byte(0, 255);
        // Random bytes fill the whole buffer, padding included, so for RGB32 the fourth byte is
        // arbitrary as well.
        for (uint8_t& b : src.bytes) b = uint8_t(byte(rng));
        // The scalar result is the reference that every vector level is held against.
        SetSimdLevel(SimdLevel::Scalar);
        Image want = MakeImage(to, w, 2, true, 4, 0x3C);
        ASSERT_TRUE(Convert(src.frame, want.frame));
        for (SimdLevel lvl : {SimdLevel::SSE2, SimdLevel::SSSE3, SimdLevel::AVX2}) {
          // SetSimdLevel returns the level actually in force, so any level this processor lacks is
          // skipped.
          if (SetSimdLevel(lvl) != lvl) continue;  // not on this processor
          Image got = MakeImage(to, w, 2, true, 4, 0x3C);
          ASSERT_TRUE(Convert(src.frame, got.frame));
          // The whole buffers are compared, padding and guard included, so a stray write fails
          // here as well as a wrong value.
          ASSERT_EQ(got.bytes, want.bytes) << Name(from) << "->" << Name(to) << " w=" << w << " level " << int(lvl);
        }
      }
    }
  }
  // The best level is restored so later tests run with it.
  EXPECT_EQ(SetSimdLevel(best), best);
}

TEST(ConvertYuv, ReferenceLevels) {
  struct Case {
    int y, u, v;
    Rgb expect;
  } cases[] = {
      {16, 128, 128, {0, 0, 0}},        {235, 128, 128, {255, 255, 255}}, {126, 128, 128, {128, 128, 128}},
      {82, 90, 240, {255, 0, 0}},       {145, 54, 34, {0, 255, 0}},       {41, 240, 110, {0, 0, 255}},
      {0, 0, 0, {0, 136, 0}},           {255, 255, 255, {255, 125, 255}},
  };
  for (const Case& c : cases) {
    // Both luma bytes are the same, so the two pixels of the group must convert alike.
    const std::array<uint8_t, 4> yuy2 = {uint8_t(c.y), uint8_t(c.u), uint8_t(c.y), uint8_t(c.v)};
    const std::array<uint8_t, 4> uyvy = {uint8_t(c.u), uint8_t(c.y), uint8_t(c.v), uint8_t(c.y)};
    for (const auto& [fmt, bytes] : {std::pair{Format::YUY2, yuy2}, std::pair{Format::UYVY, uyvy}}) {
      std::array<uint8_t, 6> out{};
      ASSERT_TRUE(Convert(ConstFrame(bytes.data(), 2, 1, 4, fmt, false), Frame{out.data(), 2, 1, 6, Format::RGB24, false}));
      for (int x = 0; x < 2; ++x)
        EXPECT_LE(MaxDiff(Rgb{out[3 * x + 2], out[3 * x + 1], out[3 * x]}, c.expect), 2)
            << Name(fmt) << " Y=" << c.y << " U=" << c.u << " V=" << c.v;
    }
  }
}

// A top-down YUV frame lands upside down in memory in a bottom-up DIB, and the
// other way round for top-down RGB.
TEST(ConvertRowOrder, YuvToBothRgbOrders) {
  const int w = 40, h = 5;  // wide enough for the vector path
  Image src = MakeImage(Format::YUY2, w, h, false);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = RowOf(src.frame, y);
    // Luma rises by 50 per picture row and chroma is neutral, so each row is a flat grey.
    for (int p = 0; p < w / 2; ++p) row[4 * p] = row[4 * p + 2] = uint8_t(16 + 50 * y), row[4 * p + 1] = row[4 * p + 3] = 128;
  }
  for (bool up : {false, true}) {
    Image dst = MakeImage(Format::RGB24, w, h, up);
    ASSERT_TRUE(Convert(src.frame, dst.frame));
    for (int y = 0; y < h; ++y) {
      // The memory row is computed here directly and not through RowOf.
      const uint8_t* mem = dst.bytes.data() + size_t(dst.frame.stride) * (up ? h - 1 - y : y);
      const int grey = Bt601(16 + 50 * y, 128, 128).g;
      // With neutral chroma all three channels are equal, so the blue byte is enough to check.
      for (int x = 0; x < w; ++x) ASSERT_NEAR(mem[3 * x], grey, 1) << "up=" << up << " row " << y;
    }
  }
}

TEST(ConvertArgs, RefusedWithoutWriting) {
  std::vector<uint8_t> s(64 * 4, 1), d(64 * 4, 0xEE);
  // A stride of 24 is exactly 8 RGB24 pixels, and 32 is exactly 8 RGB32 pixels. The short cases
  // use one byte less.
  const ConstFrame ok(s.data(), 8, 4, 24, Format::RGB24, false);
  struct Case {
    const char* what;
    ConstFrame src;
    Frame dst;
  } cases[] = {
      {"width differs", ok, Frame{d.data(), 7, 4, 32, Format::RGB32, false}},
      {"height differs", ok, Frame{d.data(), 8, 3, 32, Format::RGB32, false}},
      {"zero size", ConstFrame(s.data(), 0, 4, 24, Format::RGB24, false), Frame{d.data(), 0, 4, 32, Format::RGB32, false}},
      {"source stride short", ConstFrame(s.data(), 8, 4, 23, Format::RGB24, false), Frame{d.data(), 8, 4, 32, Format::RGB32, false}},
      {"dest stride short", ok, Frame{d.data(), 8, 4, 31, Format::RGB32, false}},
      {"null source", ConstFrame(nullptr, 8, 4, 24, Format::RGB24, false), Frame{d.data(), 8, 4, 32, Format::RGB32, false}},
      {"null dest", ok, Frame{nullptr, 8, 4, 32, Format::RGB32, false}},
      {"YUV dest", ok, Frame{d.data(), 8, 4, 16, Format::YUY2, false}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Convert(c.src, c.dst)) << c.what;
    // d starts as all 0xEE and must stay that way after every refused case.
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0xEE; })) << c.what;
  }
  // A 555 row of width 8 needs 16 bytes, so a stride of 15 is refused and the snapshot comes back
  // empty.
  EXPECT_TRUE(ToBgr24Bottom(ConstFrame(s.data(), 8, 4, 15, Format::RGB555, false)).empty());
}

TEST(ConvertSnapshot, Bgr24BottomFrom16BitStream) {
  // A top-down 555 frame whose rows are solid red, green, blue: the DIB holds
  // them bottom row first, rows padded to 4 bytes.
  const int w = 5, h = 3;
  Image src = MakeImage(Format::RGB555, w, h, false);
  const Rgb rows[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) PutRgb(Format::RGB555, RowOf(src.frame, y), x, rows[y]);
  const std::vector<uint8_t> dib = ToBgr24Bottom(src.frame);
  // The DIB rounds each row's 5*3 = 15 bytes up to 16, so three rows take 48 bytes.
  ASSERT_EQ(dib.size(), size_t(16 * h));
  ASSERT_EQ(DibStride(w, 24), 16);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The DIB stores picture row y at row h-1-y, because the bottom row comes first.
      const uint8_t* p = dib.data() + 16 * (h - 1 - y) + 3 * x;
      EXPECT_EQ((Rgb{p[2], p[1], p[0]}), rows[y]) << x << "," << y;
    }
}

// An outside judge: ffmpeg's own converters on the same bytes.
class FfmpegJudge : public ::testing::Test {
 protected:
  static std::string Dir() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t ? t : "/tmp");
  }
  static std::vector<uint8_t> RunFfmpeg(const std::vector<uint8_t>& in, const char* inFmt, const char* outFmt, int w,
                                        int h, const std::string& flags = "bicubic") {
    // The process id and both format names are in the file name, so concurrent runs and different
    // calls use different files.
    const std::string base = Dir() + "/zorv_convert_" + std::to_string(::getpid()) + "_" + inFmt + "_" + outFmt;
    const std::string inPath = base + ".in", outPath = base + ".out";
    FILE* f = std::fopen(inPath.c_str(), "wb");
    // An empty result makes the caller's size assertion fail.
    if (!f) return {};
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(inFmt) + " -s " + std::to_string(w) +
                            "x" + std::to_string(h) + " -i " + inPath + " -sws_flags " + flags + " -f rawvideo -pix_fmt " + outFmt + " " + outPath;
    std::vector<uint8_t> out;
    if (std::system(cmd.c_str()) == 0) {
      if (FILE* o = std::fopen(outPath.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, o)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(o);
      }
    }
    // Both files are removed whether or not ffmpeg succeeded.
    std::remove(inPath.c_str());
    std::remove(outPath.c_str());
    return out;
  }
};

TEST_F(FfmpegJudge, Yuy2ToRgb24MatchesSwscale) {
  // A camera-like frame: smooth luma, chroma steady over neighbouring pairs
  // (ffmpeg may interpolate chroma between pairs), plus saturated corners.
  const int w = 96, h = 32;
  std::vector<uint8_t> yuy2(size_t(w) * 2 * h);
  for (int y = 0; y < h; ++y)
    for (int p = 0; p < w / 2; ++p) {
      uint8_t* q = &yuy2[size_t(y) * w * 2 + 4 * p];
      q[0] = uint8_t(16 + (p * 7 + y * 3) % 220);
      // The pair's second luma is 3 above the first, capped at 255.
      q[2] = uint8_t(std::min(255, q[0] + 3));
      // Chroma is built from p/4, so it stays the same across four neighbouring pairs.
      q[1] = uint8_t(16 + ((p / 4) * 37 + y * 11) % 225);
      q[3] = uint8_t(16 + ((p / 4) * 53 + y * 5) % 225);
    }
  const std::vector<uint8_t> ref = RunFfmpeg(yuy2, "yuyv422", "bgr24", w, h);
  ASSERT_EQ(ref.size(), size_t(w) * 3 * h) << "ffmpeg (a declared test dependency) did not convert";
  std::vector<uint8_t> ours(ref.size());
  ASSERT_TRUE(Convert(ConstFrame(yuy2.data(), w, h, w * 2, Format::YUY2, false),
                      Frame{ours.data(), w, h, w * 3, Format::RGB24, false}));
  // ffmpeg's fixed point is itself up to 3 away from exact BT.601 here, and
  // ours up to 2 (see above): allow 4 at a pixel, less than 1.5 on average.
  int worst = 0;
  size_t worstAt = 0, judged = 0;
  double sum = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    // Chroma changes every fourth pair; pixels next to a change may see
    // ffmpeg's interpolated chroma, so judge the pixels away from them.
    const int x = int(i % (size_t(w) * 3)) / 3;
    // x/2 is the pair index. Positions 0 and 3 in each run of four pairs border a chroma change,
    // so they are skipped.
    if ((x / 2) % 4 == 0 || (x / 2) % 4 == 3) continue;
    const int d = std::abs(int(ref[i]) - int(ours[i]));
    sum += d, ++judged;
    if (d > worst) worst = d, worstAt = i;
  }
  EXPECT_LE(worst, 4) << "at byte " << worstAt;
  EXPECT_LT(sum / double(judged), 1.5);
}

// swscale's unscaled RGB path (chosen by fast_bilinear; its default dithers)
// truncates as ours does.
TEST_F(FfmpegJudge, Rgb24To555And565MatchSwscaleExactly) {
  const int w = 37, h = 9;
  std::vector<uint8_t> bgr(size_t(w) * 3 * h);
  std::mt19937 rng(555);
  // Each rng() value is truncated to its low byte.
  for (auto& b : bgr) b = uint8_t(rng());
  for (const auto& [fmt, name] : {std::pair{Format::RGB555, "rgb555le"}, std::pair{Format::RGB565, "rgb565le"}}) {
    const std::vector<uint8_t> ref = RunFfmpeg(bgr, "bgr24", name, w, h, "fast_bilinear");
    ASSERT_EQ(ref.size(), size_t(w) * 2 * h) << name;
    std::vector<uint8_t> ours(ref.size());
    ASSERT_TRUE(Convert(ConstFrame(bgr.data(), w, h, w * 3, Format::RGB24, false),
                        Frame{ours.data(), w, h, w * 2, fmt, false}));
    // The unscaled path truncates just as Convert does, so every byte must match.
    EXPECT_EQ(ours, ref) << name;
  }
}

}  // namespace
