/*
 * Draws a decoded caption screen into an ARGB image the size of the frame, caches that image per
 * decoder state, and blends it onto a BGR frame. Render zeroes the image, then for each row
 * holding characters lays a black strip (opaque mode) or per-cell boxes (transparent mode) and
 * scales each glyph into its cell. Canvas records, per row, the column range it touched in
 * `spans`, and BlendOver visits only those ranges. CaptionOverlay marks the image stale when a fed
 * pair changes the screen or the mode really changes, and Image redraws only when stale or when
 * the size differs.
 */
#include "platform/media/line21/caption_renderer.h"

#include <algorithm>

#include "platform/media/line21/caption_font.h"

namespace platform::media::line21 {
namespace {

// Opaque black: alpha 0xFF with zero colour bits.
constexpr uint32_t kBox = 0xFF000000u;

// Leans a glyph for italics: the top rows move right by up to two pixels.
GlyphBitmap Slanted(const GlyphBitmap& g) {
  GlyphBitmap out{};
  // Bit 0x80 is the leftmost column, so shifting right moves pixels right; row y moves
  // (kGlyphHeight-1-y)/5 pixels, the bottom row not at all, a row five above it by one, and bits
  // shifted past bit 0 are dropped.
  for (int y = 0; y < kGlyphHeight; ++y) out[y] = static_cast<uint8_t>(g[y] >> ((kGlyphHeight - 1 - y) / 5));
  return out;
}

class Canvas {
 public:
  explicit Canvas(CaptionImage& image) : m_image(image) {}

  // Clips to the image: the right and bottom edges are taken from the unclipped x + w and y + h
  // before x and y are raised to 0.
  void Fill(int x, int y, int w, int h, uint32_t argb) {
    const int x1 = std::min(x + w, m_image.width);
    const int y1 = std::min(y + h, m_image.height);
    x = std::max(x, 0);
    y = std::max(y, 0);
    for (int row = y; row < y1; ++row) {
      uint32_t* p = &m_image.pixels[static_cast<size_t>(row) * m_image.width];
      std::fill(p + x, p + x1, argb);
      Cover(row, x, x1);
    }
  }

  void Set(int x, int y, uint32_t argb) {
    if (x < 0 || y < 0 || x >= m_image.width || y >= m_image.height) return;
    m_image.pixels[static_cast<size_t>(y) * m_image.width + x] = argb;
    Cover(y, x, x + 1);
  }

 private:
  // An empty span (first >= second) is replaced rather than merged, so the initial {0, 0} does not
  // drag the start to 0; e.g. {0,0} then [100,120) gives {100,120}, then [40,50) gives {40,120}.
  void Cover(int row, int x0, int x1) {
    if (x0 >= x1) return;
    auto& span = m_image.spans[row];
    if (span.first >= span.second) {
      span = {x0, x1};
    } else {
      span = {std::min(span.first, x0), std::max(span.second, x1)};
    }
  }

  CaptionImage& m_image;
};

}  // namespace

// Returns 0xRRGGBB without alpha; callers OR in 0xFF000000. The trailing return covers values
// outside the enumerators.
uint32_t CaptionRgb(CaptionColour colour) {
  switch (colour) {
    case CaptionColour::White: return 0xFFFFFF;
    case CaptionColour::Green: return 0x00FF00;
    case CaptionColour::Blue: return 0x0000FF;
    case CaptionColour::Cyan: return 0x00FFFF;
    case CaptionColour::Red: return 0xFF0000;
    case CaptionColour::Yellow: return 0xFFFF00;
    case CaptionColour::Magenta: return 0xFF00FF;
  }
  return 0xFFFFFF;
}

// The safe area leaves a tenth of each dimension on every side, and edges come from scaled integer
// positions so cells tile without gaps. For 720x480: left 72, area 576 wide, so every column is 18
// px; top 48, area 384 high, row 0 spans y 48..73 (25 px) and row 1 spans 73..99 (26 px).
CellRect CaptionRenderer::CellArea(int width, int height, int row, int column) {
  const int left = width / 10;
  const int top = height / 10;
  const int areaW = width - 2 * left;
  const int areaH = height - 2 * top;
  const int x0 = left + column * areaW / kCaptionColumns;
  const int x1 = left + (column + 1) * areaW / kCaptionColumns;
  const int y0 = top + row * areaH / kCaptionRows;
  const int y1 = top + (row + 1) * areaH / kCaptionRows;
  return CellRect{x0, y0, x1 - x0, y1 - y0};
}

void CaptionRenderer::Render(const CaptionScreen& screen, int width, int height, CaptionImage& image) const {
  width = std::max(width, 0);
  height = std::max(height, 0);
  image.width = width;
  image.height = height;
  // Every pixel starts at alpha 0 and every span empty, so rows left undrawn are skipped by
  // BlendOver.
  image.pixels.assign(static_cast<size_t>(width) * height, 0);
  image.spans.assign(static_cast<size_t>(height), {0, 0});
  Canvas canvas(image);

  for (int row = 0; row < kCaptionRows; ++row) {
    const auto& cells = screen.cells[row];
    // Blank rows get neither a strip nor boxes.
    const bool any = std::any_of(cells.begin(), cells.end(), [](const CaptionCell& c) { return c.ch != 0; });
    if (!any) continue;
    if (m_mode == BackgroundMode::Opaque) {
      const CellRect first = CellArea(width, height, row, 0);
      const CellRect last = CellArea(width, height, row, kCaptionColumns - 1);
      // One strip from the left edge of column 0 to the right edge of the last column, one row
      // high.
      canvas.Fill(first.x, first.y, last.x + last.width - first.x, first.height, kBox);
    }
    for (int column = 0; column < kCaptionColumns; ++column) {
      const CaptionCell& cell = cells[column];
      if (cell.ch == 0) continue;
      const CellRect r = CellArea(width, height, row, column);
      // Very small frames can give cells of zero width or height.
      if (r.width <= 0 || r.height <= 0) continue;
      // In opaque mode the strip already covers the cell; cells with opaque false, such as a
      // transparent space, get no box.
      if (cell.opaque && m_mode == BackgroundMode::Transparent) canvas.Fill(r.x, r.y, r.width, r.height, kBox);
      const uint32_t ink = 0xFF000000u | CaptionRgb(cell.style.colour);
      // A local copy, so slant and underline apply only to this cell.
      GlyphBitmap glyph = Glyph(cell.ch);
      if (cell.style.italic) glyph = Slanted(glyph);
      if (cell.style.underline) glyph[kUnderlineRow] = 0xFF;
      // Nearest-neighbour scaling, sampling each output pixel's centre.
      for (int dy = 0; dy < r.height; ++dy) {
        // Source row is floor((dy + 0.5) * kGlyphHeight / r.height); with r.height = 2 *
        // kGlyphHeight, dy 0 and 1 both read row 0 and dy 2 reads row 1.
        const uint8_t bits = glyph[(2 * dy + 1) * kGlyphHeight / (2 * r.height)];
        if (!bits) continue;
        for (int dx = 0; dx < r.width; ++dx) {
          const int sx = (2 * dx + 1) * kGlyphWidth / (2 * r.width);
          if (bits & (0x80 >> sx)) canvas.Set(r.x + dx, r.y + dy, ink);
        }
      }
    }
  }
}

// The stale flag stays set until Image redraws, even if later pairs change nothing.
bool CaptionOverlay::Feed(CaptionPair pair) {
  const bool changed = m_decoder.Decode(pair);
  m_stale = m_stale || changed;
  return changed;
}

// The returned reference is to the member image, overwritten by the next redraw.
const CaptionImage& CaptionOverlay::Image(int width, int height) {
  if (m_stale || m_image.width != width || m_image.height != height) {
    m_renderer.Render(m_decoder.Displayed(), width, height, m_image);
    m_stale = false;
    ++m_renders;
  }
  return m_image;
}

void CaptionOverlay::SetBackgroundMode(BackgroundMode mode) {
  // Setting the current mode again does not force a redraw.
  if (mode != m_renderer.GetBackgroundMode()) m_stale = true;
  m_renderer.SetBackgroundMode(mode);
}

bool BlendOver(const CaptionImage& caption, uint8_t* bgr, int width, int height, int stride, bool bottomUp) {
  if (!bgr || caption.width != width || caption.height != height || stride < width * 3 ||
      caption.spans.size() != static_cast<size_t>(height)) {
    return false;
  }
  for (int y = 0; y < height; ++y) {
    const auto [x0, x1] = caption.spans[y];
    if (x0 >= x1) continue;
    const uint32_t* src = &caption.pixels[static_cast<size_t>(y) * width];
    // With bottomUp, caption row 0 lands in the last frame row.
    uint8_t* dst = bgr + static_cast<ptrdiff_t>(bottomUp ? height - 1 - y : y) * stride;
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = src[x];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = dst + 3 * x;
      const uint32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
      // Full alpha copies; otherwise a rounded blend, e.g. a 128, source 255 over 0 gives (32640 +
      // 127) / 255 = 128.
      if (a == 255) {
        d[0] = static_cast<uint8_t>(b);
        d[1] = static_cast<uint8_t>(g);
        d[2] = static_cast<uint8_t>(r);
      } else {
        const uint32_t na = 255 - a;
        d[0] = static_cast<uint8_t>((b * a + d[0] * na + 127) / 255);
        d[1] = static_cast<uint8_t>((g * a + d[1] * na + 127) / 255);
        d[2] = static_cast<uint8_t>((r * a + d[2] * na + 127) / 255);
      }
    }
  }
  return true;
}

}  // namespace platform::media::line21
