// Draws a caption screen into an ARGB image the size of the video frame, and
// lays such an image over a BGR24 frame. The 32x15 cell grid fills the middle
// 80% of the frame in each direction (the safe title area).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/media/line21/cea608_decoder.h"

namespace platform::media::line21 {

// The values of the Line 21 Decoder's background modes.
enum class BackgroundMode : int {
  Opaque = 0,       // every caption row's strip across the safe area is black
  Transparent = 1,  // only the cells that hold characters get a black box
};

struct CaptionImage {
  int width = 0;
  int height = 0;
  // Top-down rows of 0xAARRGGBB (in memory B, G, R, A); alpha 0 is see-through.
  std::vector<uint32_t> pixels;
  // Per row, [first, last) columns that may hold a pixel with alpha > 0; an
  // empty range for a row with nothing drawn.
  std::vector<std::pair<int, int>> spans;

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct CellRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class CaptionRenderer {
 public:
  void SetBackgroundMode(BackgroundMode mode) { m_mode = mode; }
  BackgroundMode GetBackgroundMode() const { return m_mode; }

  // Replaces `image` with a width x height drawing of the screen's cells.
  void Render(const CaptionScreen& screen, int width, int height, CaptionImage& image) const;

  // Where cell (row, column) lies in a width x height frame.
  static CellRect CellArea(int width, int height, int row, int column);

 private:
  BackgroundMode m_mode = BackgroundMode::Transparent;
};

// Decoder and renderer together, as a caption filter uses them: one pair in
// per frame, the caption image out. The image is redrawn only when the
// screen, the frame size or the background mode changed.
class CaptionOverlay {
 public:
  // True when the displayed captions changed.
  bool Feed(CaptionPair pair);
  // The captions drawn at width x height; valid until the next call.
  const CaptionImage& Image(int width, int height);

  void SetBackgroundMode(BackgroundMode mode);
  BackgroundMode GetBackgroundMode() const { return m_renderer.GetBackgroundMode(); }
  const Cea608Decoder& Decoder() const { return m_decoder; }
  // How many times the image was drawn.
  int RenderCount() const { return m_renders; }

 private:
  Cea608Decoder m_decoder;
  CaptionRenderer m_renderer;
  CaptionImage m_image;
  bool m_stale = true;
  int m_renders = 0;
};

uint32_t CaptionRgb(CaptionColour colour);

// Alpha-blends `caption` over a BGR24 frame of the same size whose rows are
// `stride` bytes apart, bottom row first when bottomUp (a DIB's order). Rows
// and runs with nothing drawn are skipped. False, with the frame untouched,
// when the sizes differ.
bool BlendOver(const CaptionImage& caption, uint8_t* bgr, int width, int height, int stride, bool bottomUp = true);

}  // namespace platform::media::line21
