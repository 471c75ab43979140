// Line-21 (CEA-608 closed caption) decoding from one raw VBI line.
//
// The waveform: a clock run-in of seven cycles at 32 times the line rate
// (about 503 kHz), two low start bits and a high one, then 16 data bits at
// the same rate, least significant bit first: two bytes of seven data bits
// and an odd-parity bit each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace platform::devices {

struct Line21Pair {
  uint8_t byte[2] = {0, 0};        // as sent, parity bit (0x80) included
  bool parityOk[2] = {false, false};
  // The seven data bits of each byte.
  uint8_t Data(int i) const { return byte[i] & 0x7f; }
};

// Decodes one line of 8-bit luma samples taken at samplingRate Hz (a V4L2
// raw VBI line: 1440 samples at 27 MHz). Finds the run-in by its level
// crossings, so the waveform's position on the line and its levels do not
// matter. nullopt when the line carries no run-in (no caption on it).
std::optional<Line21Pair> DecodeLine21(std::span<const uint8_t> samples,
                                       double samplingRate = 27e6);

// True when the eight bits (data and parity) hold an odd number of ones.
constexpr bool OddParity(uint8_t b) {
  int n = 0;
  for (int i = 0; i < 8; ++i) n += (b >> i) & 1;
  return (n & 1) == 1;
}

}  // namespace platform::devices
