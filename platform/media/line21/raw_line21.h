// The line-21 waveform in sampled (raw VBI) form: seven cycles of clock
// run-in, two zero bits and a one start bit, then 16 data bits (each byte's
// seven bits and its parity bit, least significant first) at 32 times the line
// rate, about 503.5 kbit/s.
#pragma once

#include <cstdint>

namespace platform::media::line21 {

inline constexpr double kLine21BitRate = 32.0 * 15734.264;

// Finds the run-in anywhere in the line, measures the bit period and the
// black and white levels from it, and reads the two bytes as sent (parity bits
// included; the caption decoder judges them). False when the line holds no
// line-21 waveform.
bool DecodeRawLine21(const uint8_t* samples, int count, double samplingRate, uint8_t out[2]);

struct RawLine21Options {
  uint8_t black = 0x10;
  uint8_t white = 0xC0;
  double startSeconds = 1.0e-6;  // from the first sample to the start of the run-in
};

// Writes the waveform of the pair `in` (bytes as sent) into count samples.
// Edges take a quarter bit; the rest of the line stays at black.
void EncodeRawLine21(const uint8_t in[2], uint8_t* samples, int count, double samplingRate,
                     const RawLine21Options& options = {});

}  // namespace platform::media::line21
