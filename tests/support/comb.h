// How strongly a picture combs: the energy of the differences between
// neighbouring lines against that between lines two apart. Two fields of a
// moving picture woven into one frame differ from line to line while each
// field is smooth in itself, so the ratio is well above 1; a progressive or
// deinterlaced picture, whose neighbouring lines are closer than lines two
// apart, stays below 1.
#pragma once

#include <cstdint>
#include <functional>

namespace zorv::test {

// Luma (0..255) of the pixel at column x, picture row y (0 = top).
using LumaAt = std::function<double(int x, int y)>;

// Over the rectangle [x0, x0 + w) x [y0, y0 + h); only the columns and rows
// where `moving(x, y)` holds count, when given (the parts that differ
// between two frames: where the picture stands still, the fields agree).
inline double CombRatio(const LumaAt& luma, int x0, int y0, int w, int h,
                        const std::function<bool(int x, int y)>& moving = nullptr) {
  double near = 0, far = 0;
  for (int y = y0; y + 2 < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      if (moving && !moving(x, y)) continue;
      const double a = luma(x, y), b = luma(x, y + 1), c = luma(x, y + 2);
      near += (a - b) * (a - b);
      far += (a - c) * (a - c);
    }
  return far > 0 ? near / far : (near > 0 ? 1e9 : 0);
}

}  // namespace zorv::test
