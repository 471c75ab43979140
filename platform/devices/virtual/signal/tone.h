// The virtual audio input's signal: a steady tone with a short loud click
// starting exactly on every whole second (every sample index that is a
// multiple of the rate), in step with the flash of the virtual picture
// (picture.h). Each sample depends only on its index, so a stream can be
// rendered in pieces of any size and a recording's clicks can be found at
// exact positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::devices::virtual_signal {

struct ToneParams {
  int sampleRate = 44100;   // 8000..48000 (any positive rate works)
  int bitsPerSample = 16;   // 16 and 24: signed little-endian; 8: unsigned, 128 is silence
  int channels = 2;         // 1 or 2, the same signal in each channel
  double toneHz = 1000.0;
  double toneLevel = 0.25;  // peak, as a fraction of full scale (-12 dBFS)
  double clickLevel = 0.9;  // peak of the click
  int clickMs = 10;         // length of the click
};

// Samples (per channel) that one click lasts.
int64_t ClickSamples(const ToneParams& p);

// Writes `frames` sample frames (one sample per channel each) starting at
// sample index `firstSample` into `out`, which must hold
// frames * channels * bitsPerSample / 8 bytes. Inside a click the signal is a
// square wave at 2 kHz that starts at its positive peak on the click's first
// sample. Returns false, writing nothing, for a format outside the above.
bool RenderTone(const ToneParams& p, int64_t firstSample, uint8_t* out, size_t frames);

// The same signal from a table: it repeats every second, so one second is
// rendered once and a stream is copied from it.
class ToneTable {
 public:
  explicit ToneTable(const ToneParams& p);
  // RenderTone's result for the same arguments, byte for byte.
  bool Render(int64_t firstSample, uint8_t* out, size_t frames) const;

 private:
  std::vector<uint8_t> m_second;  // empty for a format RenderTone refuses
  size_t m_frameBytes = 0;
  int64_t m_rate = 0;
};

}  // namespace platform::devices::virtual_signal
