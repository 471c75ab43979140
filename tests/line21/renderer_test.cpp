// The caption renderer and the blend over a BGR24 frame; tesseract reads the
// result to judge that the captions are legible.
#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "line21_util.h"
#include "platform/media/line21/caption_font.h"
#include "platform/media/line21/caption_renderer.h"
#include "platform/media/line21/cea608_encoder.h"

namespace line21_test {
namespace {

struct Size {
  int width, height;
};
// Each rendering test and the grid test repeat their checks at every one of these frame sizes, so
// a size added here is covered by all of them.
const Size kSizes[] = {{320, 240}, {352, 288}, {640, 480}, {704, 576}, {720, 480}};

// A half-open test: a pixel on r.x + r.width or r.y + r.height lies outside. With r.x 32 and
// r.width 8, x 39 is inside and x 40 is not, so a pixel on the shared edge of two touching
// rectangles belongs only to the right or lower one.
bool Inside(const CellRect& r, int x, int y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Caption pixels carry alpha in the top byte, with red, green and blue below it. 0xFF00FF00 gives
// 255 and 0x00123456 gives 0.
uint32_t Alpha(uint32_t p) { return p >> 24; }

// "HI" and a boxed space on row 15, a transparent space after them, and a red
// italic X in the top left corner.
CaptionScreen Sample() {
  CaptionScreen s;
  // Index 14 is the comment's row 15, because the grid is zero-based here. The third field decides
  // whether the cell gets a box in transparent mode: [14][13] is a space with it set and is boxed,
  // while [14][15] has it clear and is left unboxed.
  s.cells[14][10] = CaptionCell{U'H', {}, true};
  s.cells[14][11] = CaptionCell{U'I', {}, true};
  s.cells[14][13] = CaptionCell{U' ', {}, true};
  s.cells[14][15] = CaptionCell{U' ', {}, false};
  // The style is a colour followed by two flags. The grid test sets the first flag on a green
  // space and finds an underline, so the second flag here is the italic that the comment above
  // names.
  s.cells[0][0] = CaptionCell{U'X', {CaptionColour::Red, false, true}, true};
  return s;
}

// In transparent mode only cells whose third field is set get an opaque box. Every other pixel of
// the frame must keep alpha 0, glyph ink must be exactly the cell's colour, and each row's span
// must cover all of its opaque pixels.
TEST(Line21Renderer, TransparentModeBoxesOnlyCharacterCells) {
  const CaptionScreen screen = Sample();
  struct Boxed {
    int row, column;
    uint32_t ink;  // 0: none expected
  };
  const Boxed boxed[] = {{14, 10, 0xFFFFFF}, {14, 11, 0xFFFFFF}, {14, 13, 0}, {0, 0, 0xFF0000}};
  CaptionRenderer renderer;
  ASSERT_EQ(renderer.GetBackgroundMode(), BackgroundMode::Transparent);
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    CaptionImage image;
    renderer.Render(screen, size.width, size.height, image);
    // There is one uint32_t per pixel, row after row, so 720x480 needs 345600 entries.
    ASSERT_EQ(image.pixels.size(), static_cast<size_t>(size.width) * size.height);
    std::map<int, int> inkPixels;  // by boxed cell
    int strayPixels = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const uint32_t p = image.At(x, y);
        int cell = -1;
        // Each pixel is matched against the four boxed cells. A pixel outside all of them is
        // counted in strayPixels rather than asserted, so a failure reports the total in one
        // message.
        for (int i = 0; i < 4; ++i) {
          if (Inside(CaptionRenderer::CellArea(size.width, size.height, boxed[i].row, boxed[i].column), x, y)) cell = i;
        }
        if (cell < 0) {
          strayPixels += Alpha(p) != 0;
          continue;
        }
        // Inside a box every pixel is opaque. Black is the box background and any other colour is
        // ink, which must equal the cell's colour exactly, so no blend of ink into the box colour
        // passes.
        ASSERT_EQ(Alpha(p), 255u) << "box pixel " << x << "," << y;
        const uint32_t rgb = p & 0xFFFFFF;
        if (rgb != 0) {
          EXPECT_EQ(rgb, boxed[cell].ink) << "ink at " << x << "," << y;
          ++inkPixels[cell];
        }
        // spans[y] is a half-open range [first, second) of columns. Every opaque pixel must lie in
        // it, so code that copies only the span misses none.
        EXPECT_GT(image.spans[y].second, x);
        EXPECT_LE(image.spans[y].first, x);
      }
    }
    EXPECT_EQ(strayPixels, 0);
    // Ink is bounded by fractions of one cell's area. For a cell of 960 pixels, a glyph needs more
    // than 80 and fewer than 480 ink pixels, which rejects both an empty glyph and a solid block.
    const int area = CaptionRenderer::CellArea(size.width, size.height, 14, 10).width *
                     CaptionRenderer::CellArea(size.width, size.height, 14, 10).height;
    for (int i : {0, 1, 3}) {
      EXPECT_GT(inkPixels[i], area / 12) << "cell " << i << " has too little ink";
      EXPECT_LT(inkPixels[i], area / 2) << "cell " << i << " is mostly ink";
    }
    // The boxed space has its box but no ink.
    EXPECT_EQ(inkPixels[2], 0);
  }
}

// In opaque mode, any row holding a visible cell is filled from the left edge of column 0 to the
// right edge of the last column. Here that is rows 0 and 14, including the transparent space at
// [14][15]; every other row stays clear.
TEST(Line21Renderer, OpaqueModeFillsWholeCaptionRows) {
  CaptionRenderer renderer;
  renderer.SetBackgroundMode(BackgroundMode::Opaque);
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    CaptionImage image;
    renderer.Render(Sample(), size.width, size.height, image);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        bool inStrip = false;
        for (int row : {0, 14}) {
          const CellRect first = CaptionRenderer::CellArea(size.width, size.height, row, 0);
          const CellRect last = CaptionRenderer::CellArea(size.width, size.height, row, kCaptionColumns - 1);
          // A pixel is in a strip when its y lies within the row's cell height and its x runs from
          // the first cell's left edge to the last cell's right edge.
          inStrip = inStrip || (y >= first.y && y < first.y + first.height && x >= first.x && x < last.x + last.width);
        }
        ASSERT_EQ(Alpha(image.At(x, y)), inStrip ? 255u : 0u) << x << "," << y;
      }
    }
  }
}

// The caption grid fills the frame minus a margin of one tenth on each side, by integer division.
// At 352x288 it runs from (35, 28) to (317, 260).
TEST(Line21Renderer, GridFillsTheSafeAreaAndUnderlinesSpanTheCell) {
  for (const Size& size : kSizes) {
    const CellRect first = CaptionRenderer::CellArea(size.width, size.height, 0, 0);
    const CellRect last = CaptionRenderer::CellArea(size.width, size.height, kCaptionRows - 1, kCaptionColumns - 1);
    EXPECT_EQ(first.x, size.width / 10);
    EXPECT_EQ(first.y, size.height / 10);
    EXPECT_EQ(last.x + last.width, size.width - size.width / 10);
    EXPECT_EQ(last.y + last.height, size.height - size.height / 10);
    EXPECT_GE(first.height, 12);  // every glyph row but one survives scaling
  }
  CaptionScreen s;
  // An underlined green space has no glyph, yet its underline must still paint the whole bottom
  // pixel row of the cell opaque green. Its middle row shows only the opaque black box.
  s.cells[7][3] = CaptionCell{U' ', {CaptionColour::Green, true, false}, true};
  CaptionImage image;
  CaptionRenderer().Render(s, 640, 480, image);
  const CellRect r = CaptionRenderer::CellArea(640, 480, 7, 3);
  for (int x = r.x; x < r.x + r.width; ++x) EXPECT_EQ(image.At(x, r.y + r.height - 1), 0xFF00FF00u) << x;
  for (int x = r.x; x < r.x + r.width; ++x) EXPECT_EQ(image.At(x, r.y + r.height / 2), 0xFF000000u) << x;
}

// The standard set, the special set (without its transparent space) and both extended sets must
// each map to a glyph that is present, not blank, and not the fallback drawn for U+FFFF. No two
// codes may share a bitmap, so no two characters look alike on screen.
TEST(Line21Renderer, EveryCaptionCharacterHasItsOwnGlyph) {
  std::vector<char32_t> chars;
  // Codes 0x21 to 0x7F are used; the space at 0x20 is left out because its glyph must be blank, as
  // the last check asserts.
  for (uint8_t c = 0x21; c < 0x80; ++c) chars.push_back(StandardChar(c));
  for (uint8_t c = 0x30; c < 0x40; ++c) {
    if (c != 0x39) chars.push_back(SpecialChar(c));  // 0x39 is the transparent space
  }
  // Each of 0x12 and 0x13 gives 32 extended characters, codes 0x20 to 0x3F.
  for (uint8_t b1 : {0x12, 0x13}) {
    for (uint8_t c = 0x20; c < 0x40; ++c) chars.push_back(ExtendedChar(b1, c));
  }
  // The map is keyed by bitmap, so emplace fails for a second code with an identical bitmap, and
  // it->second then names the earlier code.
  std::map<GlyphBitmap, char32_t> seen;
  const GlyphBitmap& missing = Glyph(U'\uFFFF');
  for (char32_t ch : chars) {
    EXPECT_TRUE(HasGlyph(ch)) << std::hex << uint32_t(ch);
    const GlyphBitmap& g = Glyph(ch);
    EXPECT_NE(g, missing) << std::hex << uint32_t(ch);
    EXPECT_NE(g, GlyphBitmap{}) << std::hex << uint32_t(ch) << " is blank";
    const auto [it, fresh] = seen.emplace(g, ch);
    EXPECT_TRUE(fresh) << std::hex << uint32_t(ch) << " looks like " << uint32_t(it->second);
  }
  EXPECT_EQ(Glyph(U' '), GlyphBitmap{});
}

// BlendOver writes caption pixels into a BGR24 frame. Opaque pixels replace the frame's bytes,
// alpha 0 leaves them, and partial alpha mixes with rounding to nearest.
TEST(Line21Blend, BlendsBottomUpAndSkipsClearPixels) {
  // A 3x2 caption: opaque red, clear, half-transparent white on its top row.
  CaptionImage caption;
  caption.width = 3;
  caption.height = 2;
  // The clear pixel has non-zero colour but alpha 0, so it must be skipped rather than written.
  caption.pixels = {0xFFFF0000u, 0x00123456u, 0x80FFFFFFu, 0, 0, 0};
  // The second row's span is empty, {0, 0}, so none of its pixels are visited.
  caption.spans = {{0, 3}, {0, 0}};
  const int stride = 12;  // 9 bytes of pixels, padded to 4
  for (bool bottomUp : {true, false}) {
    std::vector<uint8_t> frame(stride * 2);
    // Every byte differs (10, 11, 12 and so on), so a write to a wrong offset, row or padding byte
    // shows up in the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(10 + i);
    std::vector<uint8_t> expected = frame;
    // In a bottom-up frame the caption's top row is the frame's last row in memory, at offset
    // stride; top-down, it is at 0. Bytes are stored B, G, R, so opaque red becomes 00 00 FF.
    uint8_t* top = &expected[bottomUp ? stride : 0];
    top[0] = 0x00, top[1] = 0x00, top[2] = 0xFF;
    // White at alpha 128 is mixed over the frame. Bottom-up, the byte at offset 18 starts at 28
    // and becomes (32640 + 3556 + 127) / 255 = 142. Bytes 3 to 5 (the clear pixel) and the padding
    // 9 to 11 stay as they were.
    for (int c = 6; c < 9; ++c) top[c] = static_cast<uint8_t>((255 * 128 + top[c] * 127 + 127) / 255);
    ASSERT_TRUE(BlendOver(caption, frame.data(), 3, 2, stride, bottomUp));
    EXPECT_EQ(frame, expected) << (bottomUp ? "bottom-up" : "top-down");
  }
  // A caption of another size leaves the frame alone.
  std::vector<uint8_t> frame(stride * 3, 7);
  // The frame is 3x3 while the caption is 3x2, so BlendOver returns false and every byte stays 7.
  EXPECT_FALSE(BlendOver(caption, frame.data(), 3, 3, stride));
  EXPECT_EQ(frame, std::vector<uint8_t>(stride * 3, 7));
}

// This builds the OCR background: blue rises left to right, red rises with the row index, and
// green stays at 128, so the caption must read over a picture that is not flat. Bytes past 3 * w
// in each row stay 0.
std::vector<uint8_t> TestFrame(int w, int h, int stride) {
  std::vector<uint8_t> f(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f[static_cast<size_t>(y) * stride + 3 * x];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = 128;
      p[2] = static_cast<uint8_t>(y * 255 / h);
    }
  }
  return f;
}

// The first demonstration caption, as the Overlay Mixer shows it, read back
// by an OCR engine.
TEST(Line21Blend, TesseractReadsTheFirstDemoCaption) {
  Cea608Decoder d;
  const auto& stream = DemoCaptionStream(29.97);
  for (size_t i = 0; i < 60; ++i) d.Decode(stream[i]);  // two seconds
  TempDir dir;
  struct Case {
    Size size;
    std::vector<std::string> lines;
  };
  // At 320x240 only the first line has to appear in the OCR text; at 704x576 both must.
  const Case cases[] = {
      {{320, 240}, {"ZORVCAP CLOSED CAPTIONS"}},
      {{704, 576}, {"ZORVCAP CLOSED CAPTIONS", "Pop-on caption line 21"}},
  };
  for (const Case& c : cases) {
    // Rows are rounded up to a multiple of four bytes. 320 * 3 = 960 and 704 * 3 = 2112 need no
    // padding, while a width of 321 would give 963, rounded up to 964.
    const int w = c.size.width, h = c.size.height, stride = (w * 3 + 3) & ~3;
    CaptionImage caption;
    CaptionRenderer().Render(d.Displayed(), w, h, caption);
    std::vector<uint8_t> frame = TestFrame(w, h, stride);
    ASSERT_TRUE(BlendOver(caption, frame.data(), w, h, stride));
    const auto ppm = dir.Path() / ("caption" + std::to_string(w) + ".ppm");
    {
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << w << " " << h << "\n255\n";
      // PPM stores the top row first, so rows are written from the last in memory to the first,
      // treating the frame as bottom-up. Each pixel's B, G, R bytes are written as R, G, B.
      for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = &frame[static_cast<size_t>(y) * stride + 3 * x];
          const char rgb[3] = {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
          out.write(rgb, 3);
        }
      }
    }
    int status = -1;
    // Tesseract runs on one OpenMP thread in page segmentation mode 6, a single uniform block of
    // text, and writes its text to stdout. Stderr is discarded, so a failure shows only through
    // status.
    const std::string text = RunCommand("OMP_THREAD_LIMIT=1 tesseract " + ppm.string() + " stdout --psm 6 2>/dev/null",
                                        &status);
    ASSERT_EQ(status, 0) << "tesseract (a declared test dependency) did not run";
    for (const std::string& line : c.lines) {
      // This is a substring match, so extra text or line breaks around a line do not fail the
      // case.
      EXPECT_NE(text.find(line), std::string::npos) << w << "x" << h << ": OCR read \"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace line21_test

namespace line21_test {
namespace {

// Returns true when any pixel has non-zero alpha; an empty pixel vector gives false.
bool AnyVisible(const CaptionImage& image) {
  return std::any_of(image.pixels.begin(), image.pixels.end(), [](uint32_t p) { return (p >> 24) != 0; });
}

// The overlay keeps its image and renders again only when the displayed captions, the frame size
// or the background mode change. Asking for the image again or feeding null pairs does not render.
TEST(Line21Overlay, RedrawsOnlyWhenSomethingChanged) {
  CaptionOverlay overlay;
  const auto& stream = DemoCaptionStream(25);
  size_t next = 0;
  // Feeds pairs up to the absolute time given, at 25 pairs a second, continuing from where the
  // last call stopped. play(2.0) after play(1.0) feeds pairs 25 to 49.
  auto play = [&](double seconds) {
    for (const size_t end = static_cast<size_t>(seconds * 25); next < end; ++next) overlay.Feed(stream[next]);
  };
  EXPECT_FALSE(AnyVisible(overlay.Image(352, 288)));
  // The first Image call renders once, even with nothing on screen.
  EXPECT_EQ(overlay.RenderCount(), 1);
  play(1.0);  // the first caption is still loading behind the screen
  EXPECT_FALSE(AnyVisible(overlay.Image(352, 288)));
  EXPECT_EQ(overlay.RenderCount(), 1);
  play(2.0);
  EXPECT_TRUE(AnyVisible(overlay.Image(352, 288)));
  EXPECT_EQ(overlay.RenderCount(), 2);
  EXPECT_EQ(overlay.Decoder().Displayed().Lines().front(), "ZORVCAP CLOSED CAPTIONS");
  overlay.Image(352, 288);
  // Each null pair makes Feed return false, and the following Image call renders nothing new.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(overlay.Feed(kNullPair));
  overlay.Image(352, 288);
  EXPECT_EQ(overlay.RenderCount(), 2);
  // A new frame size or background mode redraws; setting the same mode does not.
  EXPECT_EQ(overlay.Image(704, 576).width, 704);
  // The new size has just raised the count to 3. Transparent is already the mode, so the next
  // Image keeps the count at 3, and only the switch to Opaque brings it to 4.
  overlay.SetBackgroundMode(BackgroundMode::Transparent);
  overlay.Image(704, 576);
  EXPECT_EQ(overlay.RenderCount(), 3);
  overlay.SetBackgroundMode(BackgroundMode::Opaque);
  overlay.Image(704, 576);
  EXPECT_EQ(overlay.RenderCount(), 4);
  // The time is absolute, so this plays on from 2 s to the end of the demo loop.
  play(kDemoLoopSeconds);  // ends erased
  EXPECT_FALSE(AnyVisible(overlay.Image(704, 576)));
}

}  // namespace
}  // namespace line21_test
