// Test pictures for the display tests: four solid quadrants in a chosen
// pixel layout, and the expectations that go with them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/display/video_window.h"
#include "xvfb.h"

namespace zorv::test {

// Top-left, top-right, bottom-left, bottom-right: exact in every layout.
inline constexpr Rgb kQuadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

struct QuadFrame {
  std::vector<uint8_t> bytes;
  platform::display::VideoWindow::Frame frame;
};

inline int BytesPer(platform::display::VideoWindow::PixelLayout layout) {
  using L = platform::display::VideoWindow::PixelLayout;
  return layout == L::BGR24 ? 3 : layout == L::BGRX32 ? 4 : 2;
}

inline void PutPixel(uint8_t* p, platform::display::VideoWindow::PixelLayout layout, Rgb c) {
  using L = platform::display::VideoWindow::PixelLayout;
  switch (layout) {
    case L::BGR24: p[0] = c[2], p[1] = c[1], p[2] = c[0]; break;
    case L::BGRX32: p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 0; break;
    case L::RGB555: {
      uint16_t v = uint16_t(((c[0] >> 3) << 10) | ((c[1] >> 3) << 5) | (c[2] >> 3));
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
      break;
    }
    case L::RGB565: {
      uint16_t v = uint16_t(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
      break;
    }
  }
}

// A frame of four quadrants (colours `q`), stored bottom-up when asked, with
// `pad` spare bytes at the end of each row.
inline QuadFrame MakeQuadFrame(int width, int height, platform::display::VideoWindow::PixelLayout layout,
                               bool bottomUp, const Rgb* q = kQuadrants, int pad = 4) {
  QuadFrame f;
  const int stride = width * BytesPer(layout) + pad;
  f.bytes.assign(static_cast<size_t>(stride) * height, 0xCD);
  for (int y = 0; y < height; ++y) {
    int stored = bottomUp ? height - 1 - y : y;
    for (int x = 0; x < width; ++x) {
      int quadrant = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
      PutPixel(&f.bytes[static_cast<size_t>(stored) * stride + static_cast<size_t>(x) * BytesPer(layout)], layout,
               q[quadrant]);
    }
  }
  f.frame = {f.bytes.data(), width, height, stride, layout, bottomUp};
  return f;
}

}  // namespace zorv::test
