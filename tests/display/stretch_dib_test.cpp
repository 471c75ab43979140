// StretchDIBits into a memory context. Decoding of every depth and
// orientation is judged by Pillow reading the same bitmap from a BMP file;
// scaling, clipping and mirroring are then checked against that decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/display/contexts.h"
#include "platform/display/gdi.h"
#include "xvfb.h"

using platform::display::MemoryContext;
using namespace zorv::test;

namespace {

// A DIB as a caller holds it: header (+ masks or colour table) and bits.
struct Dib {
  // Holds the header bytes followed directly by either the colour table or the three BI_BITFIELDS
  // masks, so Info() can reinterpret the start of the buffer as a BITMAPINFO; the buffer must hold
  // at least a full header.
  std::vector<uint8_t> info;  // BITMAPINFO with what follows the header
  std::vector<uint8_t> bits;
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }
  const BITMAPINFOHEADER& Header() const { return Info()->bmiHeader; }
  int Width() const { return Header().biWidth; }
  // A negative biHeight marks a top-down bitmap, so the absolute value is the row count in either
  // orientation.
  int Height() const { return std::abs(Header().biHeight); }
};

// One row of kFormats: what MakeDib needs to build a bitmap of that depth, plus the per-channel
// slack that Near allows when comparing against Pillow.
struct Format {
  const char* name;
  int bitCount;
  uint32_t compression;
  uint32_t masks[3];  // BI_BITFIELDS only
  uint32_t colours;   // biClrUsed for palette formats (0 = all)
  int tolerance;      // 5 and 6-bit channels may round differently
};

// The same seed always yields the same header, palette and bits, so each test run draws identical
// pictures.
Dib MakeDib(const Format& f, int width, int height, bool topDown, uint32_t seed) {
  std::mt19937 random(seed);
  Dib dib;
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  // Top-down bitmaps store a negative height; the bits themselves are filled the same way for both
  // orientations.
  h.biHeight = topDown ? -height : height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<uint16_t>(f.bitCount);
  h.biCompression = f.compression;
  h.biClrUsed = f.colours;
  // The bits buffer is stride times height bytes, so any padding bytes after a row's pixels stay
  // zero.
  const int stride = DibStride(width, f.bitCount);
  h.biSizeImage = static_cast<uint32_t>(stride * height);
  dib.info.resize(sizeof h);
  std::memcpy(dib.info.data(), &h, sizeof h);
  int entries = 0;
  if (f.bitCount <= 8) {
    // A palette has biClrUsed entries, or 2^bitCount when that is 0. For example, "4-bit, 11
    // colours" gives 11 entries and "8-bit" gives 256.
    entries = f.colours ? static_cast<int>(f.colours) : 1 << f.bitCount;
    for (int i = 0; i < entries; ++i) {
      // RGBQUAD stores blue, green, red and a reserved byte; the random bytes fill the three
      // colour fields in that order.
      RGBQUAD q{uint8_t(random()), uint8_t(random()), uint8_t(random()), 0};
      const auto* b = reinterpret_cast<const uint8_t*>(&q);
      dib.info.insert(dib.info.end(), b, b + 4);
    }
  } else if (f.compression == BI_BITFIELDS) {
    // The three masks are appended as 12 bytes right after the header, where a BI_BITFIELDS reader
    // looks for them.
    const auto* b = reinterpret_cast<const uint8_t*>(f.masks);
    dib.info.insert(dib.info.end(), b, b + 12);
  }
  // The buffer starts zeroed because palette indices are ORed into shared bytes below.
  dib.bits.assign(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = &dib.bits[static_cast<size_t>(y) * stride];
    for (int x = 0; x < width; ++x) {
      if (f.bitCount <= 8) {
        // Taking the value modulo the entry count keeps every index inside the palette.
        uint32_t index = random() % entries;
        int bit = x * f.bitCount;
        // Indices are packed from the most significant bits first. For 4-bit and x=3, bit is 12,
        // so the index goes into byte 1 with shift 8-4-4=0, the low nibble. For 1-bit and x=0, the
        // shift is 7, the top bit.
        row[bit / 8] |= static_cast<uint8_t>(index << (8 - f.bitCount - bit % 8));
      } else {
        // Direct-colour depths get random bytes everywhere, including the unused top bit of 5-5-5
        // pixels and the fourth byte of 32-bit pixels.
        for (int b = 0; b < f.bitCount / 8; ++b) row[x * (f.bitCount / 8) + b] = uint8_t(random());
      }
    }
  }
  return dib;
}

bool WriteBmp(const Dib& dib, const std::string& path) {
  BITMAPFILEHEADER fh{};
  // 0x4D42 is the BMP signature "BM" written little-endian.
  fh.bfType = 0x4D42;
  // The pixel data begins after the file header, the info header and the palette or masks.
  fh.bfOffBits = static_cast<uint32_t>(sizeof fh + dib.info.size());
  fh.bfSize = static_cast<uint32_t>(fh.bfOffBits + dib.bits.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(dib.info.data()), static_cast<std::streamsize>(dib.info.size()));
  out.write(reinterpret_cast<const char*>(dib.bits.data()), static_cast<std::streamsize>(dib.bits.size()));
  // The stream's state after all writes is returned, so a failed open or a failed write yields
  // false.
  return static_cast<bool>(out);
}

// Pillow's reading of BMP files (one run for all): for each file, width x
// height RGB bytes, top row first, in <file>.raw.
bool PillowDecode(const std::vector<std::string>& bmps) {
  // Each file is converted to RGB and its raw bytes are written beside it with a .raw suffix.
  const char* script =
      "import sys\n"
      "from PIL import Image\n"
      "for path in sys.argv[1:]:\n"
      "    im = Image.open(path).convert('RGB')\n"
      "    open(path + '.raw', 'wb').write(im.tobytes())\n";
  // One python3 process handles every file; any non-zero exit status from RunTool counts as
  // failure.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), bmps.begin(), bmps.end());
  return RunTool(argv) == 0;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty vector, which the size assertion in the decoding
  // test reports.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes 0x00RRGGBB, as MemoryContext pixels are compared here. For example, 0xC86432 becomes {200,
// 100, 50}.
Rgb ToRgb(uint32_t xrgb) { return {uint8_t(xrgb >> 16), uint8_t(xrgb >> 8), uint8_t(xrgb)}; }

// The whole DIB drawn 1:1 at the origin.
MemoryContext Draw1to1(const Dib& dib) {
  // Pixels the call does not touch keep the 0xDEADBE fill.
  MemoryContext dc(dib.Width(), dib.Height(), 0xDEADBE);
  int lines = StretchDIBits(&dc, 0, 0, dib.Width(), dib.Height(), 0, 0, dib.Width(), dib.Height(), dib.bits.data(),
                            dib.Info(), DIB_RGB_COLORS, SRCCOPY);
  // StretchDIBits returns the number of scan lines drawn, which here is every row of the bitmap.
  EXPECT_EQ(lines, dib.Height());
  return dc;
}

const Format kFormats[] = {
    {"1-bit", 1, BI_RGB, {}, 0, 0},
    {"4-bit, 11 colours", 4, BI_RGB, {}, 11, 0},
    {"8-bit", 8, BI_RGB, {}, 0, 0},
    {"8-bit, 40 colours", 8, BI_RGB, {}, 40, 0},
    {"16-bit 5-5-5", 16, BI_RGB, {}, 0, 2},
    {"16-bit 5-6-5 fields", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0, 2},
    {"24-bit", 24, BI_RGB, {}, 0, 0},
    {"32-bit", 32, BI_RGB, {}, 0, 0},
    {"32-bit fields", 32, BI_BITFIELDS, {0xFF0000, 0x00FF00, 0x0000FF}, 0, 0},
};

TEST(StretchDIBits, DecodesEveryDepthAndOrientationAsPillowDoes) {
  const std::string dir = MakeTempDir("stretch-dib");
  ASSERT_FALSE(dir.empty());
  struct Case {
    const Format* format;
    bool topDown;
    Dib dib;
    std::string bmp;
  };
  std::vector<Case> cases;
  std::vector<std::string> files;
  // The seed also numbers the file, so each format and orientation gets its own bitmap and its own
  // path.
  uint32_t seed = 1;
  for (const Format& f : kFormats)
    for (bool topDown : {false, true}) {
      // Odd width: row padding and part-filled bytes.
      Case c{&f, topDown, MakeDib(f, 13, 7, topDown, seed), dir + "/dib" + std::to_string(seed) + ".bmp"};
      ++seed;
      ASSERT_TRUE(WriteBmp(c.dib, c.bmp));
      files.push_back(c.bmp);
      cases.push_back(std::move(c));
    }
  // Pillow runs once, after every file has been written and before any comparison.
  ASSERT_TRUE(PillowDecode(files));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format->name) + (c.topDown ? " top-down" : " bottom-up"));
    std::vector<uint8_t> judged = ReadFile(c.bmp + ".raw");
    // 13 x 7 pixels at 3 bytes each is 273 bytes.
    ASSERT_EQ(judged.size(), 13u * 7u * 3u) << "Pillow could not read the bitmap";
    MemoryContext dc = Draw1to1(c.dib);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        // The .raw data lists the top row first, so index (y*13+x)*3 matches the context's picture
        // coordinates.
        const uint8_t* p = &judged[(static_cast<size_t>(y) * 13 + x) * 3];
        ASSERT_TRUE(Near(ToRgb(dc.Pixel(x, y)), Rgb{p[0], p[1], p[2]}, c.format->tolerance))
            << "at " << x << "," << y;
      }
  }
}

TEST(StretchDIBits, ScalesWithNearestNeighbours) {
  const Format f24{"24-bit", 24, BI_RGB, {}, 0, 0};
  for (bool topDown : {false, true}) {
    Dib dib = MakeDib(f24, 8, 6, topDown, 42);
    MemoryContext src = Draw1to1(dib);
    struct Case {
      int width, height;
    } cases[] = {{16, 12}, {24, 6}, {4, 3}, {8, 6}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
      // The one-pixel border filled with 0x123456 shows whether anything was drawn outside the
      // destination rectangle.
      MemoryContext dc(c.width + 2, c.height + 2, 0x123456);
      EXPECT_EQ(StretchDIBits(&dc, 1, 1, c.width, c.height, 0, 0, 8, 6, dib.bits.data(), dib.Info(), DIB_RGB_COLORS,
                              SRCCOPY),
                c.height);
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          // Each destination pixel takes the source pixel under its centre.
          int sx = (2 * x + 1) * 8 / (2 * c.width), sy = (2 * y + 1) * 6 / (2 * c.height);
          ASSERT_EQ(dc.Pixel(x + 1, y + 1), src.Pixel(sx, sy)) << "at " << x << "," << y;
        }
      // Only the top border row is checked.
      for (int x = 0; x < c.width + 2; ++x) EXPECT_EQ(dc.Pixel(x, 0), 0x123456u) << "drawn outside the destination";
    }
  }
}

TEST(StretchDIBits, SourceRectanglesClipAndMirror) {
  const Format f32{"32-bit", 32, BI_RGB, {}, 0, 0};
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    Dib dib = MakeDib(f32, 6, 5, topDown, 7);
    MemoryContext src = Draw1to1(dib);  // picture rows, top first

    // A sub-rectangle: a bottom-up DIB counts ySrc from its bottom row.
    MemoryContext sub(3, 2, 0);
    EXPECT_EQ(StretchDIBits(&sub, 0, 0, 3, 2, 1, 1, 3, 2, dib.bits.data(), dib.Info(), DIB_RGB_COLORS, SRCCOPY), 2);
    // Bottom-up: ySrc=1 with height 2 covers rows 1 and 2 counted from the bottom, which are
    // picture rows 3 and 2, so the top is 5-1-2 = 2. Top-down counts from the top, so the top is
    // 1.
    const int top = topDown ? 1 : 5 - 1 - 2;  // picture row of the rectangle's top
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(sub.Pixel(x, y), src.Pixel(1 + x, top + y)) << x << "," << y;

    // A source rectangle two pixels larger on every side draws the bitmap
    // where it lies inside, and nothing around it.
    MemoryContext clip(10, 9, 0xABCDEF);
    EXPECT_EQ(StretchDIBits(&clip, 0, 0, 10, 9, -2, -2, 10, 9, dib.bits.data(), dib.Info(), DIB_RGB_COLORS, SRCCOPY),
              5);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 10; ++x) {
        // The 6x5 bitmap lands at an offset of 2, covering columns 2 to 7 and rows 2 to 6.
        bool inside = x >= 2 && x < 8 && y >= 2 && y < 7;
        EXPECT_EQ(clip.Pixel(x, y), inside ? src.Pixel(x - 2, y - 2) : 0xABCDEFu) << x << "," << y;
      }

    // Negative destination extents mirror the picture.
    MemoryContext mirror(6, 5, 0);
    // The origin is at the far corner and both extents are negative, so the picture is turned half
    // a circle: destination (x, y) shows picture (5-x, 4-y).
    EXPECT_EQ(StretchDIBits(&mirror, 6, 5, -6, -5, 0, 0, 6, 5, dib.bits.data(), dib.Info(), DIB_RGB_COLORS, SRCCOPY),
              5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(mirror.Pixel(x, y), src.Pixel(5 - x, 4 - y)) << x << "," << y;

    // A destination partly off the context is clipped by the context.
    MemoryContext edge(4, 4, 0);
    StretchDIBits(&edge, -3, -2, 6, 5, 0, 0, 6, 5, dib.bits.data(), dib.Info(), DIB_RGB_COLORS, SRCCOPY);
    // The destination starts at (-3,-2), so context pixel (0,0) shows picture (3,2).
    EXPECT_EQ(edge.Pixel(0, 0), src.Pixel(3, 2));
    EXPECT_EQ(edge.Pixel(2, 2), src.Pixel(5, 4));
    // This pixel would need picture (6,5), which lies past the 6x5 bitmap, so it keeps its fill of
    // 0.
    EXPECT_EQ(edge.Pixel(3, 3), 0u);
  }
}

TEST(StretchDIBits, RefusesWhatItCannotDrawAndDrawsNothing) {
  const Format f24{"24-bit", 24, BI_RGB, {}, 0, 0};
  Dib good = MakeDib(f24, 4, 4, false, 3);
  struct Case {
    const char* name;
    // When set, spoil damages the header of a copy of the good bitmap, never the original.
    void (*spoil)(BITMAPINFOHEADER&);
    bool nullDc, nullBits, nullInfo;
    UINT usage;
    DWORD rop;
    int destWidth, srcWidth, xSrc;
  } cases[] = {
      {"palette indices", nullptr, false, false, false, 1, SRCCOPY, 4, 4, 0},
      {"other raster op", nullptr, false, false, false, DIB_RGB_COLORS, 0x00EE0086, 4, 4, 0},
      {"no context", nullptr, true, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"no bits", nullptr, false, true, false, DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"no header", nullptr, false, false, true, DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"empty destination", nullptr, false, false, false, DIB_RGB_COLORS, SRCCOPY, 0, 4, 0},
      {"empty source", nullptr, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 0, 0},
      {"source beside the bitmap", nullptr, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 4, 4},
      {"width 0", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"height 0", [](BITMAPINFOHEADER& h) { h.biHeight = 0; }, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"2 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 2; }, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"run-length", [](BITMAPINFOHEADER& h) { h.biCompression = 1; }, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4,
       4, 0},
      {"24-bit fields", [](BITMAPINFOHEADER& h) { h.biCompression = BI_BITFIELDS; }, false, false, false,
       DIB_RGB_COLORS, SRCCOPY, 4, 4, 0},
      {"short header", [](BITMAPINFOHEADER& h) { h.biSize = 12; }, false, false, false, DIB_RGB_COLORS, SRCCOPY, 4, 4,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib dib = good;
    // The header sits at the start of dib.info, so spoil edits the copy's bytes in place.
    if (c.spoil) c.spoil(*reinterpret_cast<BITMAPINFOHEADER*>(dib.info.data()));
    MemoryContext dc(4, 4, 0x777777);
    EXPECT_EQ(StretchDIBits(c.nullDc ? nullptr : &dc, 0, 0, c.destWidth, 4, c.xSrc, 0, c.srcWidth, 4,
                            c.nullBits ? nullptr : dib.bits.data(), c.nullInfo ? nullptr : dib.Info(), c.usage, c.rop),
              0);
    // A refusal must return 0 and leave every pixel at its fill.
    for (uint32_t p : dc.Pixels()) ASSERT_EQ(p, 0x777777u);
  }
}

TEST(SetBkMode, ReturnsThePreviousModeAndRefusesOthers) {
  MemoryContext dc(1, 1);
  // A new context starts in OPAQUE mode.
  EXPECT_EQ(SetBkMode(&dc, TRANSPARENT), OPAQUE);
  EXPECT_EQ(SetBkMode(&dc, TRANSPARENT), TRANSPARENT);
  // An unknown mode returns 0 and leaves the mode unchanged, as the following call shows by
  // returning TRANSPARENT.
  EXPECT_EQ(SetBkMode(&dc, 7), 0);
  EXPECT_EQ(SetBkMode(&dc, OPAQUE), TRANSPARENT);
  EXPECT_EQ(SetBkMode(nullptr, OPAQUE), 0);
}

}  // namespace
