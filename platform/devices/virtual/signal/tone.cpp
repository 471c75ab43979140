/*
 * Generates the test audio: a sine tone with a square-wave click at the start of every second,
 * written as interleaved PCM with the same value on each channel. The signal depends only on the
 * sample index modulo the rate. ToneTable therefore renders one second once and serves any later
 * stretch by copying from it.
 */
#include "platform/devices/virtual/signal/tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace platform::devices::virtual_signal {
namespace {

constexpr double kClickHz = 2000.0;

bool Supported(const ToneParams& p) {
  return p.sampleRate > 0 && (p.bitsPerSample == 8 || p.bitsPerSample == 16 || p.bitsPerSample == 24) &&
         (p.channels == 1 || p.channels == 2) && p.clickMs >= 0;
}

// The signal at sample `n`, in [-1, 1].
double Sample(const ToneParams& p, int64_t n, int64_t clickLen) {
  // Position within the second; phase restarts each second so precision does
  // not decay with the stream's length.
  int64_t k = n % p.sampleRate;
  // Negative sample indices wrap into the second.
  if (k < 0) k += p.sampleRate;
  if (k < clickLen) {
    const double halfPeriod = p.sampleRate / (2 * kClickHz);
    // At 48000 Hz the half period is 12 samples: samples 0..11 are +clickLevel, 12..23 are
    // -clickLevel. The floor of 1.0 covers rates below 4000.
    const int64_t half = static_cast<int64_t>(std::floor(k / std::max(halfPeriod, 1.0)));
    return (half % 2 == 0) ? p.clickLevel : -p.clickLevel;
  }
  return p.toneLevel * std::sin(2 * std::numbers::pi * p.toneHz * double(k) / p.sampleRate);
}

}  // namespace

int64_t ClickSamples(const ToneParams& p) {
  if (p.sampleRate <= 0 || p.clickMs <= 0) return 0;
  // Example: 48000 Hz and 10 ms give 480 samples. The click is capped at one second.
  return std::min<int64_t>(p.sampleRate, int64_t(p.sampleRate) * p.clickMs / 1000);
}

bool RenderTone(const ToneParams& p, int64_t firstSample, uint8_t* out, size_t frames) {
  if (!Supported(p) || (!out && frames)) return false;
  const int64_t clickLen = ClickSamples(p);
  for (size_t i = 0; i < frames; ++i) {
    const double x = std::clamp(Sample(p, firstSample + int64_t(i), clickLen), -1.0, 1.0);
    if (p.bitsPerSample == 8) {
      // Unsigned 8-bit with 128 as zero: 1.0 maps to 255 and -1.0 to 1.
      const auto v = static_cast<uint8_t>(128 + std::lround(x * 127));
      for (int c = 0; c < p.channels; ++c) *out++ = v;
    } else if (p.bitsPerSample == 24) {
      // 24-bit two's complement, written as its low three bytes, least significant first.
      const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(x * 8388607)));
      for (int c = 0; c < p.channels; ++c) {
        *out++ = static_cast<uint8_t>(v & 0xFF);
        *out++ = static_cast<uint8_t>(v >> 8);
        *out++ = static_cast<uint8_t>(v >> 16);
      }
    } else {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(x * 32767)));
      for (int c = 0; c < p.channels; ++c) {
        *out++ = static_cast<uint8_t>(v & 0xFF);
        *out++ = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  return true;
}

ToneTable::ToneTable(const ToneParams& p) {
  if (!Supported(p)) return;
  m_rate = p.sampleRate;
  // Example: stereo 24-bit gives 6 bytes per frame.
  m_frameBytes = size_t(p.channels) * size_t(p.bitsPerSample / 8);
  m_second.resize(size_t(m_rate) * m_frameBytes);
  RenderTone(p, 0, m_second.data(), size_t(m_rate));
}

bool ToneTable::Render(int64_t firstSample, uint8_t* out, size_t frames) const {
  if (m_second.empty() || (!out && frames)) return false;
  int64_t k = firstSample % m_rate;
  if (k < 0) k += m_rate;
  while (frames) {
    // Copies up to the end of the second, then wraps to its start. Example: rate 48000, k 47000
    // and 3000 frames copy 1000 frames, then 2000.
    const size_t n = std::min(frames, size_t(m_rate - k));
    std::memcpy(out, m_second.data() + size_t(k) * m_frameBytes, n * m_frameBytes);
    out += n * m_frameBytes;
    frames -= n;
    k = 0;
  }
  return true;
}

}  // namespace platform::devices::virtual_signal
