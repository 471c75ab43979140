// The sampled line-21 waveform: encode, disturb, slice back; ffmpeg's
// readeia608 filter judges the waveform we write.
#include <cmath>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "line21_util.h"
#include "platform/media/line21/cea608_encoder.h"
#include "platform/media/line21/raw_line21.h"

namespace line21_test {
namespace {

// Pairs whose bits exercise long runs, alternation and both parities.
std::vector<CaptionPair> TestPairs() {
  std::vector<CaptionPair> pairs = {kNullPair,
                                    MakePair(0x14, 0x20),
                                    MakePair(0x14, 0x2F),
                                    MakePair(0x7F, 0x7F),
                                    MakePair(0x55, 0x2A),
                                    MakePair(0x2A, 0x55),
                                    MakePair(0x01, 0x40),
                                    MakePair(0x10, 0x7E),
                                    {0x00, 0xFF},  // bytes as sent, parity or not
                                    {0xFF, 0x00}};
  for (char c : std::string("Closed captions")) pairs.push_back(MakePair(static_cast<uint8_t>(c), 0x20));
  return pairs;
}

struct Disturbance {
  const char* what;
  double rate;          // samples per second
  int count;            // samples in the line
  RawLine21Options options;
  double rateError;     // the waveform's bits longer by this factor
  double noise;         // standard deviation, in levels
  double gain, offset;  // applied after encoding
  bool syncAndBurst;    // the line starts with a sync tip and a colour burst
};

std::vector<uint8_t> Line(const CaptionPair& pair, const Disturbance& d, std::mt19937& rng) {
  std::vector<uint8_t> samples(d.count);
  const uint8_t in[2] = {pair.b1, pair.b2};
  EncodeRawLine21(in, samples.data(), d.count, d.rate * d.rateError, d.options);
  std::normal_distribution<double> noise(0.0, d.noise > 0 ? d.noise : 1.0);
  for (int i = 0; i < d.count; ++i) {
    double v = samples[i];
    if (d.syncAndBurst) {
      const double t = i / d.rate;
      if (t < 4.7e-6) {
        v = 0;  // sync tip
      } else if (t > 5.3e-6 && t < 7.8e-6) {
        v += 20 * std::sin(2 * M_PI * 3579545.0 * t);  // colour burst
      }
    }
    v = v * d.gain + d.offset;
    if (d.noise > 0) v += noise(rng);
    samples[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  return samples;
}

TEST(Line21Raw, RoundTripUnderNoiseLevelsAndTiming) {
  const RawLine21Options vivid{0x10, 0xC0, 1.0e-6};
  const Disturbance cases[] = {
      {"clean, 27 MHz, 1440 samples", 27e6, 1440, vivid, 1.0, 0, 1.0, 0, false},
      {"noisy", 27e6, 1440, vivid, 1.0, 14, 1.0, 0, false},
      {"run-in right at the start", 27e6, 1440, {0x10, 0xC0, 0.1e-6}, 1.0, 8, 1.0, 0, false},
      {"13.5 MHz", 13.5e6, 720, vivid, 1.0, 8, 1.0, 0, false},
      {"8x colour subcarrier", 4 * 2 * 3579545.0, 1600, {0x10, 0xC0, 2.0e-6}, 1.0, 10, 1.0, 0, false},
      {"low contrast", 27e6, 1440, {60, 120, 1.0e-6}, 1.0, 5, 1.0, 0, false},
      {"gain and offset", 27e6, 1440, vivid, 1.0, 6, 0.6, 70, false},
      {"whole line from sync", 27e6, 1716, {0x3C, 0xC8, 10.5e-6}, 1.0, 6, 1.0, 0, true},
      {"bits 2% long", 27e6, 1440, {0x10, 0xC0, 0.1e-6}, 1.02, 6, 1.0, 0, false},
      {"bits 2% short", 27e6, 1440, vivid, 0.98, 6, 1.0, 0, false},
  };
  std::mt19937 rng(21);
  for (const Disturbance& d : cases) {
    for (const CaptionPair& pair : TestPairs()) {
      const std::vector<uint8_t> samples = Line(pair, d, rng);
      uint8_t out[2] = {0x5A, 0x5A};
      ASSERT_TRUE(DecodeRawLine21(samples.data(), d.count, d.rate, out))
          << d.what << ": " << std::hex << int(pair.b1) << " " << int(pair.b2);
      EXPECT_EQ(out[0], pair.b1) << d.what;
      EXPECT_EQ(out[1], pair.b2) << d.what;
    }
  }
}

// Another generator's waveform: square run-in and sharp edges, drawn in
// half-bit steps straight from the sample clock, as a virtual card may.
TEST(Line21Raw, SquareWaveformInHalfBitSteps) {
  for (int offset : {0, 12, 40}) {
    for (const CaptionPair& pair : TestPairs()) {
      std::vector<int> halves;
      for (int i = 0; i < 14; ++i) halves.push_back(i & 1);  // run-in
      for (int v : {0, 0, 0, 0, 1, 1}) halves.push_back(v);  // two zeros, start bit
      for (int k = 0; k < 16; ++k) {
        const int bit = ((k < 8 ? pair.b1 : pair.b2) >> (k % 8)) & 1;
        halves.push_back(bit);
        halves.push_back(bit);
      }
      std::vector<uint8_t> samples(1440, 0x10);
      for (size_t h = 0; h < halves.size(); ++h) {
        const auto from = offset + static_cast<int>(h * 27e6 / (2 * kLine21BitRate));
        const auto to = offset + static_cast<int>((h + 1) * 27e6 / (2 * kLine21BitRate));
        for (int i = from; i < to && i < 1440; ++i) samples[i] = halves[h] ? 0xC0 : 0x10;
      }
      uint8_t out[2] = {0x5A, 0x5A};
      ASSERT_TRUE(DecodeRawLine21(samples.data(), 1440, 27e6, out)) << offset;
      EXPECT_EQ(out[0], pair.b1) << offset;
      EXPECT_EQ(out[1], pair.b2) << offset;
    }
  }
}

TEST(Line21Raw, LinesWithoutCaptionsAreRejected) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::bernoulli_distribution coin(0.5);
  struct Case {
    const char* what;
    std::vector<uint8_t> samples;
  };
  std::vector<Case> cases;
  cases.push_back({"black", std::vector<uint8_t>(1440, 0x10)});
  std::vector<uint8_t> noisy(1440);
  for (auto& v : noisy) v = static_cast<uint8_t>(std::clamp(std::lround(0x10 + 10 + noise(rng)), 0L, 255L));
  cases.push_back({"noise", noisy});
  // Teletext: a run-in of alternating bits, then data, at 6.9375 Mbit/s.
  std::vector<uint8_t> teletext(1440, 0x10);
  for (int i = 0; i < 1440; ++i) {
    const int bit = static_cast<int>(i * 6.9375e6 / 27e6);
    const bool one = bit < 16 ? (bit % 2 == 0) : coin(rng);
    teletext[i] = one ? 0xC0 : 0x10;
  }
  cases.push_back({"teletext", teletext});
  // A caption waveform that runs off the end of the samples.
  std::vector<uint8_t> cut(1440);
  const uint8_t in[2] = {0x94, 0x20};
  EncodeRawLine21(in, cut.data(), 1440, 27e6, {0x10, 0xC0, 5.0e-6});
  cases.push_back({"cut short", cut});
  for (const Case& c : cases) {
    uint8_t out[2];
    EXPECT_FALSE(DecodeRawLine21(c.samples.data(), static_cast<int>(c.samples.size()), 27e6, out)) << c.what;
  }
  uint8_t out[2];
  EXPECT_FALSE(DecodeRawLine21(cases[0].samples.data(), 400, 27e6, out)) << "too few samples";
  EXPECT_FALSE(DecodeRawLine21(nullptr, 1440, 27e6, out));
}

// The whole VBI path: the demonstration loop as noisy waveforms, sliced and
// decoded, shows frame for frame what the pairs themselves show.
TEST(Line21Raw, DemoLoopThroughTheWaveform) {
  const auto& stream = DemoCaptionStream(29.97);
  std::mt19937 rng(608);
  std::normal_distribution<double> noise(0.0, 12.0);
  Cea608Decoder direct, sliced;
  std::vector<uint8_t> samples(1440);
  for (size_t i = 0; i < stream.size(); ++i) {
    const uint8_t in[2] = {stream[i].b1, stream[i].b2};
    EncodeRawLine21(in, samples.data(), 1440, 27e6);
    for (auto& v : samples) v = static_cast<uint8_t>(std::clamp(std::lround(v + noise(rng)), 0L, 255L));
    uint8_t out[2];
    ASSERT_TRUE(DecodeRawLine21(samples.data(), 1440, 27e6, out)) << "frame " << i;
    direct.Decode(stream[i]);
    sliced.Decode(out[0], out[1]);
    ASSERT_EQ(sliced.Displayed(), direct.Displayed()) << "frame " << i;
  }
}

// ffmpeg's readeia608 reads a picture whose rows hold our waveform, as it
// would read line 21 in a digitised frame.
TEST(Line21Raw, FfmpegReadsOurWaveform) {
  const int width = 1440, height = 32, row = 9;
  const std::vector<CaptionPair> pairs = TestPairs();
  TempDir dir;
  const auto raw = dir.Path() / "line21.gray";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const CaptionPair& p : pairs) {
      std::vector<uint8_t> frame(static_cast<size_t>(width) * height, 0x10);
      const uint8_t in[2] = {p.b1, p.b2};
      EncodeRawLine21(in, &frame[static_cast<size_t>(row) * width], width, 27e6);
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
  int status = -1;
  const std::string log = RunCommand("ffmpeg -hide_banner -v info -f rawvideo -pix_fmt gray -s " +
                                         std::to_string(width) + "x" + std::to_string(height) + " -i " + raw.string() +
                                         " -vf readeia608,metadata=print -f null - 2>&1",
                                     &status);
  ASSERT_EQ(status, 0) << log;
  const std::string key = "lavfi.readeia608.0.cc=0x";
  std::vector<uint16_t> words;
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    words.push_back(static_cast<uint16_t>(std::stoul(log.substr(at + key.size(), 4), nullptr, 16)));
  }
  ASSERT_EQ(words.size(), pairs.size()) << log;
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(words[i], (pairs[i].b1 << 8) | pairs[i].b2) << "frame " << i;
  }
}

}  // namespace
}  // namespace line21_test
