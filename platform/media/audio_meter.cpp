#include "platform/media/audio_meter.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::media {
namespace {

// One sample of `Bits` at p, as a signed code.
template <int Bits>
inline int32_t Code(const uint8_t* p) {
  if constexpr (Bits == 8) {
    return int32_t(p[0]) - 128;
  } else if constexpr (Bits == 16) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (Bits == 24) {
    return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
  } else {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

// Highest and lowest code of each channel, kept in lanes of eight frames
// so the inner loop has a fixed length and no channel arithmetic: the
// compiler turns it into vector min/max over the buffer as it streams by.
template <int C, int Bits>
void Scan(const uint8_t* p, size_t frames, uint32_t* peaks) {
  constexpr int kBytes = Bits / 8;
  constexpr int kLanes = C * 8;
  int32_t hi[kLanes], lo[kLanes];
  for (int j = 0; j < kLanes; ++j) hi[j] = lo[j] = 0;
  size_t f = 0;
  for (; f + 8 <= frames; f += 8, p += kLanes * kBytes) {
    for (int j = 0; j < kLanes; ++j) {
      const int32_t v = Code<Bits>(p + j * kBytes);
      hi[j] = std::max(hi[j], v);
      lo[j] = std::min(lo[j], v);
    }
  }
  for (; f < frames; ++f, p += C * kBytes) {
    for (int c = 0; c < C; ++c) {
      const int32_t v = Code<Bits>(p + c * kBytes);
      hi[c] = std::max(hi[c], v);
      lo[c] = std::min(lo[c], v);
    }
  }
  for (int j = 0; j < kLanes; ++j) {
    // -lo as unsigned: the most negative 32-bit code has no positive twin.
    const uint32_t m = std::max(uint32_t(hi[j]), uint32_t(0) - uint32_t(lo[j]));
    peaks[j % C] = std::max(peaks[j % C], m);
  }
}

// Any channel count: the plain loop.
template <int Bits>
void ScanAny(const uint8_t* p, size_t frames, int channels, uint32_t* peaks) {
  constexpr int kBytes = Bits / 8;
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c, p += kBytes) {
      const int32_t v = Code<Bits>(p);
      peaks[c] = std::max(peaks[c], v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v));
    }
}

template <int Bits>
void ScanBits(const uint8_t* p, size_t frames, int channels, uint32_t* peaks) {
  switch (channels) {
    case 1: return Scan<1, Bits>(p, frames, peaks);
    case 2: return Scan<2, Bits>(p, frames, peaks);
    case 4: return Scan<4, Bits>(p, frames, peaks);
    case 6: return Scan<6, Bits>(p, frames, peaks);
    case 8: return Scan<8, Bits>(p, frames, peaks);
    default: return ScanAny<Bits>(p, frames, channels, peaks);
  }
}

}  // namespace

bool PcmPeaks(const uint8_t* data, size_t frames, int channels, int bitsPerSample, std::vector<uint32_t>* peaks) {
  if (channels <= 0 || !peaks) return false;
  if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32) return false;
  peaks->assign(size_t(channels), 0);
  if (!data || !frames) return true;
  switch (bitsPerSample) {
    case 8: ScanBits<8>(data, frames, channels, peaks->data()); break;
    case 16: ScanBits<16>(data, frames, channels, peaks->data()); break;
    case 24: ScanBits<24>(data, frames, channels, peaks->data()); break;
    default: ScanBits<32>(data, frames, channels, peaks->data()); break;
  }
  return true;
}

void AudioMeter::Add(const WAVEFORMATEX& format, const uint8_t* data, size_t bytes) {
  constexpr uint16_t kExtensible = 0xFFFE;  // the muxes take only integer PCM under it
  if (format.wFormatTag != WAVE_FORMAT_PCM && format.wFormatTag != kExtensible) return;
  const int channels = format.nChannels, bits = format.wBitsPerSample;
  if (!channels || format.nBlockAlign != channels * (bits / 8)) return;
  std::vector<uint32_t> peaks;
  if (!PcmPeaks(data, bytes / format.nBlockAlign, channels, bits, &peaks)) return;
  std::lock_guard lock(m_lock);
  // A new format (the next recording's) starts the reading afresh.
  if (m_bits != bits || m_peak.size() != peaks.size()) {
    m_peak.assign(peaks.size(), 0);
    m_bits = bits;
  }
  for (size_t c = 0; c < peaks.size(); ++c) m_peak[c] = std::max(m_peak[c], peaks[c]);
  m_any = true;
}

std::optional<AudioMeter::Reading> AudioMeter::Take() {
  std::lock_guard lock(m_lock);
  if (!m_any) return std::nullopt;
  Reading r;
  r.bitsPerSample = m_bits;
  const double fullScale = std::ldexp(1.0, m_bits - 1);
  const uint32_t endCode = uint32_t(fullScale) - 1;
  for (uint32_t peak : m_peak) {
    r.peakDbfs.push_back(peak ? 20 * std::log10(peak / fullScale) : -std::numeric_limits<double>::infinity());
    r.clipped.push_back(peak >= endCode);
  }
  std::fill(m_peak.begin(), m_peak.end(), 0);
  m_any = false;
  return r;
}

}  // namespace platform::media
