// Statistics of a rectangle of a screenshot, for judging what a window shows.
#pragma once

#include <algorithm>
#include <cmath>

#include "support/xvfb.h"

namespace zorv::test {

struct PictureStats {
  double r = 0, g = 0, b = 0;  // mean of each channel
  double luma = 0;             // mean BT.601 luma
  double spread = 0;           // standard deviation of luma: 0 for a flat fill
};

inline PictureStats Measure(const RgbImage& img, int x0, int y0, int w, int h) {
  PictureStats s;
  double sq = 0;
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      auto p = img.At(x, y);
      double l = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      s.r += p[0];
      s.g += p[1];
      s.b += p[2];
      s.luma += l;
      sq += l * l;
      ++n;
    }
  if (n == 0) return s;
  s.r /= n;
  s.g /= n;
  s.b /= n;
  s.luma /= n;
  s.spread = std::sqrt(std::max(0.0, sq / n - s.luma * s.luma));
  return s;
}

// How far apart two pictures are in colour and texture.
inline double Distance(const PictureStats& a, const PictureStats& b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) + std::abs(a.spread - b.spread);
}

}  // namespace zorv::test
