// Formats, synthetic frames and a scratch folder for the AVI writer tests.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/display/dib.h"
#include "platform/media/formats.h"
#include "tests/support/temp_dir.h"

namespace avi_test {

namespace fs = std::filesystem;

using TempDir = zorv_test::TempDir;

inline BITMAPINFOHEADER Rgb24(int width, int height) {
  return platform::media::DibHeader(width, height, 24);
}

inline WAVEFORMATEX Pcm(int channels, int rate, int bits) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = uint16_t(channels);
  wfx.nSamplesPerSec = uint32_t(rate);
  wfx.wBitsPerSample = uint16_t(bits);
  wfx.nBlockAlign = uint16_t(channels * bits / 8);
  wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
  return wfx;
}

// Pixel (x, y) counted from the top of frame n: green = y, red = x, blue
// = 0, except the top row, whose blue is Blue(n) (each mod 256). Rows are
// stored bottom-up and padded to 4 bytes.
inline uint8_t Blue(int n) { return uint8_t(n * 7 + 1); }
inline std::vector<uint8_t> Frame(int width, int height, int n) {
  int stride = DibStride(width, 24);
  std::vector<uint8_t> bits(size_t(stride) * size_t(height), 0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = &bits[size_t(height - 1 - y) * size_t(stride)];
    for (int x = 0; x < width; ++x) {
      row[3 * x] = y == 0 ? Blue(n) : 0;
      row[3 * x + 1] = uint8_t(y);
      row[3 * x + 2] = uint8_t(x);
    }
  }
  return bits;
}
// Turns a Frame() of this size into frame n, at the cost of one row.
inline void Restamp(std::vector<uint8_t>& frame, int width, int height, int n) {
  uint8_t* top = &frame[size_t(height - 1) * size_t(DibStride(width, 24))];
  for (int x = 0; x < width; ++x) top[3 * x] = Blue(n);
}

}  // namespace avi_test
