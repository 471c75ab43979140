// Scaling and depth conversion between two in-memory DIBs.
//
// Both images are bottom-up rows padded to 4 bytes. The work goes through
// blue-green-red bytes: a source row is expanded to BGR (colour table lookup,
// 5-5-5 expansion, or dropping the fourth byte of 32-bit pixels), scaled, and
// packed into the destination's depth (5-5-5 with rounding, or the nearest
// entry of the destination's colour table).
//
// Scaling is separable. Along an axis that shrinks, each output pixel is the
// average of the source area it covers (fractional edges weighted by their
// coverage); along an axis that grows, it is bilinear between the two nearest
// source pixel centres. Weights are 14-bit fixed point and sum exactly to one.
#pragma once

#include <cstdint>

#include "platform/display/dib.h"

namespace vic32 {

struct ImageView {
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bitCount = 0;
  int stride = 0;
  const RGBQUAD* colors = nullptr;  // 1, 4 and 8 bits
  int colorCount = 0;
};

// Scales the whole of `src` into the whole of `dst`. Returns kOk or kNoMemory.
int Resample(const ImageView& src, const ImageView& dst);

// 8-bit channel value to the nearest 5-bit one, and back, as 16-bit pixels use.
uint8_t To5(uint8_t c);
uint8_t From5(unsigned v);

}  // namespace vic32
