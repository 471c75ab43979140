// Resamples a recording's PCM to the video's clock: the same nominal rate
// in and out, with libswresample's soft compensation stretching or
// squeezing the sound so that the samples written follow a target count
// (what the video clock says should have come out by now). libswresample
// is loaded on first use, so a program that never keeps the card's rate
// never loads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/formats.h"

namespace platform::media {

class DriftResampler {
 public:
  DriftResampler();
  ~DriftResampler();
  DriftResampler(const DriftResampler&) = delete;
  DriftResampler& operator=(const DriftResampler&) = delete;

  // For 8-, 16-, 24- or 32-bit PCM of one or two channels; false and `problem` when
  // libswresample is missing or refuses the format.
  bool Open(const WAVEFORMATEX& format, std::string* problem);
  // Converts `frames` sample frames and appends what comes out to `out`.
  // `target`: how many frames should have come out in all once these are
  // through; the difference is made up gradually (at most `maxPpm` of the
  // samples converted), never as a jump.
  void Convert(const uint8_t* in, int frames, int64_t target, std::vector<uint8_t>& out, double maxPpm);
  // What the resampler still holds, at the end.
  void Flush(std::vector<uint8_t>& out);
  int64_t FramesOut() const { return m_out; }

  struct Api;  // libswresample's entry points

 private:
  void Run(const uint8_t* in, int frames, std::vector<uint8_t>& out);
  void Run24(const uint8_t* in, int frames, std::vector<uint8_t>& out);
  const Api* m_api = nullptr;
  void* m_swr = nullptr;
  int m_align = 0, m_rate = 0, m_bits = 16;
  int64_t m_out = 0;
  std::vector<uint8_t> m_wide, m_wideOut;  // 24-bit sound widened to 32, in and out
};

}  // namespace platform::media
