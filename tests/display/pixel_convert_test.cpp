// Pixel packing for screen formats that Xvfb does not offer (packed 24-bit,
// big-endian images, 32-bit visuals with alpha, swapped masks): the bytes
// written for one known colour from every source layout.
#include <gtest/gtest.h>

#include <vector>

#include "platform/display/pixel_convert.h"

using namespace platform::display::detail;
using platform::display::PixelLayout;

namespace {

struct Source {
  PixelLayout layout;
  std::vector<uint8_t> pixel;
};

TEST(PixelPacker, WritesEachTargetFormatsBytes) {
  // Colour r=0xCE g=0x18 b=0x31 survives 5 and 6-bit storage unchanged
  // (bits widened by repetition), so every source layout gives the same bytes.
  const Source sources[] = {
      {PixelLayout::BGR24, {0x31, 0x18, 0xCE}},
      {PixelLayout::BGRX32, {0x31, 0x18, 0xCE, 0x99}},
      {PixelLayout::RGB555, {0x66, 0x64}},  // 11001 00011 00110
      {PixelLayout::RGB565, {0xC6, 0xC8}},  // 11001 000110 00110
  };
  struct Case {
    const char* name;
    TargetFormat target;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"32-bit", {32, 0xFF0000, 0x00FF00, 0x0000FF, 0, false}, {0x31, 0x18, 0xCE, 0x00}},
      {"32-bit with alpha", {32, 0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000, false}, {0x31, 0x18, 0xCE, 0xFF}},
      {"32-bit big-endian", {32, 0xFF0000, 0x00FF00, 0x0000FF, 0, true}, {0x00, 0xCE, 0x18, 0x31}},
      {"32-bit blue high", {32, 0x0000FF, 0x00FF00, 0xFF0000, 0, false}, {0xCE, 0x18, 0x31, 0x00}},
      {"24-bit packed", {24, 0xFF0000, 0x00FF00, 0x0000FF, 0, false}, {0x31, 0x18, 0xCE}},
      {"24-bit packed big-endian", {24, 0xFF0000, 0x00FF00, 0x0000FF, 0, true}, {0xCE, 0x18, 0x31}},
      {"16-bit 5-6-5", {16, 0xF800, 0x07E0, 0x001F, 0, false}, {0xC6, 0xC8}},
      {"16-bit 5-6-5 big-endian", {16, 0xF800, 0x07E0, 0x001F, 0, true}, {0xC8, 0xC6}},
      {"15-bit", {16, 0x7C00, 0x03E0, 0x001F, 0, false}, {0x66, 0x64}},
  };
  for (const Case& c : cases) {
    PixelPacker packer;
    ASSERT_TRUE(packer.Configure(c.target)) << c.name;
    for (const Source& s : sources) {
      SCOPED_TRACE(std::string(c.name) + ", source layout " + std::to_string(int(s.layout)));
      // 1x1 scaled to 3x2: every target pixel gets the colour; a guard byte
      // after each row must stay.
      const int bpp = c.target.bitsPerPixel / 8, stride = 3 * bpp + 1;
      std::vector<uint8_t> out(2 * stride, 0xEE);
      SourceImage src{s.pixel.data(), 1, 1, static_cast<int>(s.pixel.size()), s.layout, false};
      packer.ScaleConvert(src, out.data(), 3, 2, stride);
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x)
          EXPECT_EQ(std::vector<uint8_t>(out.begin() + y * stride + x * bpp, out.begin() + y * stride + (x + 1) * bpp),
                    c.bytes);
        EXPECT_EQ(out[y * stride + 3 * bpp], 0xEE);
      }
    }
  }
  PixelPacker packer;
  EXPECT_FALSE(packer.Configure({8, 0xE0, 0x1C, 0x03, 0, false}));
}

TEST(PixelPacker, SamplesRowsAndColumnsFromTheRightPlaces) {
  // A 4x2 BGR24 picture, bottom-up: the stored first row is the picture's
  // bottom. Each pixel's red holds 10*row + column of the picture.
  std::vector<uint8_t> stored(2 * 12);
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col) stored[(1 - row) * 12 + col * 3 + 2] = uint8_t(10 * row + col);
  PixelPacker packer;
  ASSERT_TRUE(packer.Configure({32, 0xFF0000, 0x00FF00, 0x0000FF, 0, false}));
  SourceImage src{stored.data(), 4, 2, 12, PixelLayout::BGR24, true};
  struct Case {
    int width, height;
  } cases[] = {{4, 2}, {8, 4}, {2, 1}, {5, 3}};
  for (const Case& c : cases) {
    std::vector<uint32_t> out(c.width * c.height);
    packer.ScaleConvert(src, reinterpret_cast<uint8_t*>(out.data()), c.width, c.height, c.width * 4);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        int row = (2 * y + 1) * 2 / (2 * c.height), col = (2 * x + 1) * 4 / (2 * c.width);
        EXPECT_EQ(out[y * c.width + x] >> 16, uint32_t(10 * row + col)) << c.width << "x" << c.height << " " << x << ","
                                                                       << y;
      }
  }
}

}  // namespace
