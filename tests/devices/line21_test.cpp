// The raw line-21 decoder against synthetic caption waveforms: an encoder
// written from the waveform's published timing (seven run-in cycles at 32
// times the line rate, start bits 0 0 1, sixteen data bits LSB first).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/devices/v4l2/line21.h"

using platform::devices::DecodeLine21;
using platform::devices::OddParity;

namespace {

constexpr double kBitRate = 32 * 15734.264;

struct Waveform {
  double rate = 27e6;
  int samples = 1440;
  // Run-in start from the line's first sample. The whole waveform (26 bits,
  // 51.6 us) nearly fills a 1440-sample line at 27 MHz (53.3 us).
  double startUs = 0.8;
  int lo = 0x10;
  int hi = 0xc0;
  double noise = 0;       // uniform +-noise
  double riseSamples = 6; // edge width
  unsigned seed = 1;
};

// Level (0..1) of the caption signal at time t (seconds since run-in start).
double Level(const uint8_t bytes[2], double t) {
  const double T = 1.0 / kBitRate;
  if (t < 0) return 0;
  if (t < 7 * T) return 0.5 - 0.5 * std::cos(2 * M_PI * t / T);  // run-in
  int bit = static_cast<int>(std::floor(t / T)) - 7;             // 0,1 low; 2 start
  if (bit < 2) return 0;
  if (bit == 2) return 1;
  int data = bit - 3;
  if (data >= 16) return 0;
  return (bytes[data / 8] >> (data % 8)) & 1;
}

std::vector<uint8_t> Encode(uint8_t b0, uint8_t b1, const Waveform& w) {
  const uint8_t bytes[2] = {b0, b1};
  std::vector<uint8_t> out(w.samples);
  std::mt19937 rng(w.seed);
  std::uniform_real_distribution<double> n(-w.noise, w.noise);
  const double dt = 1.0 / w.rate;
  const double t0 = w.startUs * 1e-6;
  for (int i = 0; i < w.samples; ++i) {
    // A box filter over the edge width stands in for the channel's bandwidth.
    double acc = 0;
    const int taps = 5;
    for (int k = 0; k < taps; ++k) {
      double t = i * dt - t0 + (k - (taps - 1) / 2.0) * (w.riseSamples / taps) * dt;
      acc += Level(bytes, t);
    }
    double v = w.lo + (w.hi - w.lo) * acc / taps + n(rng);
    out[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return out;
}

uint8_t WithParity(char c) {
  uint8_t b = static_cast<uint8_t>(c) & 0x7f;
  return OddParity(b) ? b : static_cast<uint8_t>(b | 0x80);
}

}  // namespace

TEST(Line21Decoder, DecodesPairsAcrossPositionsLevelsAndNoise) {
  struct Case {
    const char* what;
    Waveform w;
  };
  Waveform noisy;
  noisy.noise = 18;
  Waveform late;
  late.startUs = 1.6;
  Waveform early;
  early.startUs = 0.05;
  Waveform clipped;  // the first run-in cycle falls before the line
  clipped.startUs = -1.5;
  Waveform dim;
  dim.lo = 60;
  dim.hi = 110;
  Waveform soft;
  soft.riseSamples = 20;
  Waveform other;  // another VBI sampling rate
  other.rate = 35468950.0;
  other.samples = 2048;
  const Case cases[] = {{"clean", {}}, {"noisy", noisy}, {"late", late},   {"early", early},
                        {"clipped", clipped}, {"dim", dim},  {"soft", soft},   {"rate", other}};
  const char* text = "Hello world! 0~";
  for (const Case& c : cases) {
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
      const uint8_t b0 = WithParity(text[i]), b1 = WithParity(text[i + 1]);
      Waveform w = c.w;
      w.seed = static_cast<unsigned>(i + 1);
      auto line = Encode(b0, b1, w);
      auto pair = DecodeLine21(line, w.rate);
      ASSERT_TRUE(pair.has_value()) << c.what << " at " << i;
      EXPECT_EQ(pair->byte[0], b0) << c.what << " at " << i;
      EXPECT_EQ(pair->byte[1], b1) << c.what << " at " << i;
      EXPECT_TRUE(pair->parityOk[0] && pair->parityOk[1]) << c.what;
      EXPECT_EQ(pair->Data(0), text[i]);
    }
  }
}

TEST(Line21Decoder, FlagsEachByteWithEvenParity) {
  Waveform w;
  // 0x41 has two ones: even parity, so a correct sender would set 0x80.
  auto pair = DecodeLine21(Encode(0x41, WithParity('B'), w));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->byte[0], 0x41);
  EXPECT_FALSE(pair->parityOk[0]);
  EXPECT_TRUE(pair->parityOk[1]);
  pair = DecodeLine21(Encode(WithParity('A'), 0x00, w));
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->parityOk[0]);
  EXPECT_FALSE(pair->parityOk[1]);
}

TEST(Line21Decoder, FindsNothingOnLinesWithoutCaptions) {
  std::vector<uint8_t> flat(1440, 0x10);
  EXPECT_FALSE(DecodeLine21(flat));

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<uint8_t> noise(1440);
  for (auto& s : noise) s = static_cast<uint8_t>(d(rng));
  EXPECT_FALSE(DecodeLine21(noise));

  // A line that ends before the data bits: run-in found, no bytes to read.
  Waveform w;
  auto cut = Encode(WithParity('H'), WithParity('i'), w);
  cut.resize(static_cast<size_t>((w.startUs * 1e-6 + 12.0 / kBitRate) * 27e6));
  EXPECT_FALSE(DecodeLine21(cut));

  // A teletext-like line: a fast clock, not the caption's.
  std::vector<uint8_t> fast(1440);
  for (size_t i = 0; i < fast.size(); ++i) fast[i] = (i / 3) % 2 ? 0xc0 : 0x10;
  EXPECT_FALSE(DecodeLine21(fast));
}
