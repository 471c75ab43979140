// Peak levels of a recording's sound, measured where the mux takes it in (a
// front end hands one out through Host::Meter and reads it while the
// recording runs, as a capture meter does).
//
// Levels are peaks in dBFS: 0 dBFS is the format's full scale, 2^(bits-1)
// (so the most negative code reads 0.0, the most positive a hair below).
// A channel clips when a sample reaches an end code: the most positive
// value, or either of the two most negative ones. A converter driven past
// its range pins its samples there, and one sample short of it cannot be
// told from a loud but intact signal; a single such sample counts, as for
// an archive transfer one over is already damage worth a second pass at
// lower gain.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/formats.h"

namespace platform::media {

class AudioMeter {
 public:
  struct Reading {
    std::vector<double> peakDbfs;  // per channel; -infinity for digital silence
    std::vector<bool> clipped;     // per channel
    int bitsPerSample = 0;
  };

  // Measures PCM in `format` (8-bit unsigned, 16, 24 or 32-bit signed
  // little-endian, any channel count; anything else is ignored). Whole
  // sample frames only; a trailing part is ignored. Any thread.
  void Add(const WAVEFORMATEX& format, const uint8_t* data, size_t bytes);

  // The peaks since the last Take (or since the meter was made), and the
  // meter starts afresh; nullopt when no sound arrived since.
  std::optional<Reading> Take();

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_peak;  // per channel, magnitude in codes of the format below
  int m_bits = 0;
  bool m_any = false;
};

// Peak magnitudes (|code|, 0..2^(bits-1)) per channel of interleaved PCM;
// `peaks` is resized to `channels`. False, with nothing measured, for a
// format the meter does not read.
bool PcmPeaks(const uint8_t* data, size_t frames, int channels, int bitsPerSample, std::vector<uint32_t>* peaks);

}  // namespace platform::media
