// The sound meter's peaks and clip marks for every sample format and
// channel count it reads, on buffers whose lengths are not multiples of
// its blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/media/audio_meter.h"

namespace platform::media {
namespace {

// Writes `code` (signed) at `p` in the format's own encoding.
void Put(uint8_t* p, int bits, int32_t code) {
  if (bits == 8) {
    p[0] = uint8_t(code + 128);
    return;
  }
  for (int b = 0; b < bits / 8; ++b) p[b] = uint8_t(uint32_t(code) >> (8 * b));
}

WAVEFORMATEX Wave(int bits, int channels) {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = uint16_t(channels);
  w.nSamplesPerSec = 48000;
  w.nBlockAlign = uint16_t(channels * bits / 8);
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  w.wBitsPerSample = uint16_t(bits);
  return w;
}

// Each channel gets its own peak, once, at a random frame (negative for
// odd channels), amid noise well below it; the peaks come back exact,
// whatever the channel count, however the buffer's length falls against
// the meter's blocks and wherever the peak lies (the tail too).
TEST(AudioMeter, FindsEachChannelsPeakInEveryFormat) {
  std::mt19937 random(7);
  for (int bits : {8, 16, 24, 32}) {
    for (int channels : {1, 2, 3, 4, 6, 8, 10}) {
      for (size_t frames : {size_t(1), size_t(7), size_t(8), size_t(13), size_t(1001)}) {
        SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) + " channels, " +
                     std::to_string(frames) + " frames");
        const int32_t full = int32_t(std::ldexp(1.0, bits - 1) - 1);
        std::vector<uint8_t> pcm(frames * size_t(channels * bits / 8));
        std::vector<uint32_t> want(static_cast<size_t>(channels), 0);
        std::uniform_int_distribution<int32_t> quiet(-full / 64, full / 64);
        for (size_t f = 0; f < frames; ++f)
          for (int c = 0; c < channels; ++c) Put(&pcm[(f * channels + c) * (bits / 8)], bits, quiet(random));
        for (int c = 0; c < channels; ++c) {
          const int32_t peak = full / (c + 2) + 1;
          want[size_t(c)] = uint32_t(peak);
          const size_t at = std::uniform_int_distribution<size_t>(0, frames - 1)(random);
          Put(&pcm[(at * channels + c) * (bits / 8)], bits, c % 2 ? -peak : peak);
        }
        std::vector<uint32_t> got;
        ASSERT_TRUE(PcmPeaks(pcm.data(), frames, channels, bits, &got));
        EXPECT_EQ(got, want);
      }
    }
  }
}

// dBFS against 2^(bits-1), and the clip mark at the end codes only; the
// reading restarts after each Take.
TEST(AudioMeter, ReadsDbfsAndClipsAtTheEndCodes) {
  struct Case {
    int bits;
    int32_t code;  // the one loud sample, in the left channel
    double dbfs;
    bool clipped;
  };
  const Case cases[] = {
      {16, 8192, -12.041, false},    {16, 32767, -0.000265, true}, {16, -32768, 0.0, true},
      {16, -32767, -0.000265, true}, {16, 32766, -0.000530, false}, {8, 127, -0.068, true},
      {8, -128, 0.0, true},          {8, 126, -0.137, false},      {24, 8388607, -0.000001, true},
      {24, -2097152, -12.041, false}, {24, 8388606, -0.000002, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, code " + std::to_string(c.code));
    AudioMeter meter;
    const WAVEFORMATEX w = Wave(c.bits, 2);
    std::vector<uint8_t> pcm(size_t(w.nBlockAlign) * 100);
    for (size_t f = 0; f < 100; ++f) {
      Put(&pcm[f * w.nBlockAlign], c.bits, 0);
      Put(&pcm[f * w.nBlockAlign + c.bits / 8], c.bits, 0);
    }
    Put(&pcm[37 * w.nBlockAlign], c.bits, c.code);
    // In two buffers: the peak is the larger of both.
    meter.Add(w, pcm.data(), 50 * w.nBlockAlign);
    meter.Add(w, pcm.data() + 50 * w.nBlockAlign, 50 * w.nBlockAlign);
    auto r = meter.Take();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->peakDbfs.size(), 2u);
    EXPECT_NEAR(r->peakDbfs[0], c.dbfs, 0.0005);
    EXPECT_EQ(r->clipped[0], c.clipped);
    EXPECT_TRUE(std::isinf(r->peakDbfs[1]) && r->peakDbfs[1] < 0) << "silence reads -inf";
    EXPECT_FALSE(r->clipped[1]);
    EXPECT_FALSE(meter.Take()) << "nothing arrived since the last reading";
  }
}

// What the meter does not read leaves it untouched: float sound, a block
// size that does not match, odd bit depths.
TEST(AudioMeter, IgnoresFormatsItCannotRead) {
  AudioMeter meter;
  std::vector<uint8_t> loud(64, 0x7F);
  WAVEFORMATEX floats = Wave(32, 2);
  floats.wFormatTag = 3;
  WAVEFORMATEX badAlign = Wave(16, 2);
  badAlign.nBlockAlign = 3;
  WAVEFORMATEX twelve = Wave(16, 2);
  twelve.wBitsPerSample = 12;
  for (const WAVEFORMATEX& w : {floats, badAlign, twelve}) meter.Add(w, loud.data(), loud.size());
  EXPECT_FALSE(meter.Take());
}

}  // namespace
}  // namespace platform::media
