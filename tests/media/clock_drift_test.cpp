// The measure of how fast a recording's audio clock runs against its video
// clock, from stamps that jitter as a real device's do and from streams
// with holes in them.
#include "platform/media/clock_drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace platform::media {
namespace {

constexpr REFERENCE_TIME kFrame = 400000;  // 25 fps
constexpr double kRate = 44100;

struct Case {
  const char* name;
  double audioPpm, videoPpm;
  REFERENCE_TIME jitter;       // each stamp off by up to this (uniform)
  REFERENCE_TIME holeFrom, holeTo;  // neither stream reports in between (a stall)
  // The sound lost in the stall, filled by the device's stamps, this many
  // samples too long (negative: too short); the count breaks there.
  int64_t fillError = 0;
};

// Feeds `length` (a minute) of 20 ms audio periods and frames, as taken on clocks
// `audioPpm` and `videoPpm` fast, and returns the measure.
std::optional<double> Measure(const Case& c, REFERENCE_TIME length = 60 * kUnitsPerSecond) {
  ClockDrift drift(kRate, kFrame);
  std::mt19937 rng(7);
  std::uniform_int_distribution<REFERENCE_TIME> jitter(-c.jitter, c.jitter);
  const double a = 1 + c.audioPpm / 1e6, v = 1 + c.videoPpm / 1e6;
  int64_t frame = 0, sample = 0;
  const int64_t period = 882;
  bool broken = false;
  for (REFERENCE_TIME t = 0; t < length; t += 10000) {  // 1 ms steps
    const bool hole = t >= c.holeFrom && t < c.holeTo;
    // The next frame or period is due once true time passes it.
    while (REFERENCE_TIME(std::llround(double(frame) * kFrame / v)) <= t) {
      if (!hole) drift.AddVideo(REFERENCE_TIME(std::llround(double(frame) * kFrame / v)) + jitter(rng), frame);
      ++frame;
    }
    while (REFERENCE_TIME(std::llround(double(sample + period) * kUnitsPerSecond / (kRate * a))) <= t) {
      if (!hole && c.holeTo && t >= c.holeTo && !broken) {
        drift.BreakAudio();
        broken = true;
      }
      if (!hole)
        drift.AddAudio(REFERENCE_TIME(std::llround(double(sample) * kUnitsPerSecond / (kRate * a))) + jitter(rng),
                       sample + (broken ? c.fillError : 0));
      sample += period;
    }
  }
  return drift.Ppm();
}

TEST(ClockDrift, MeasuresTheAudioClockAgainstTheVideoWithinFiftyPpmAfterAMinute) {
  const Case cases[] = {
      {"same clocks", 0, 0, 0, 0, 0},
      {"sound fast", 212, 0, 0, 0, 0},
      {"sound slow, picture fast", -2000, 300, 0, 0, 0},
      {"ALSA period jitter", 1000, 0, 100000, 0, 0},           // +-10 ms
      {"late frames", -500, 0, 200000, 0, 0},                 // +-20 ms
      {"a three-second stall", 2000, 0, 50000, 20 * kUnitsPerSecond, 23 * kUnitsPerSecond},
      // 10 ms in the middle of a minute would tilt a single line by 250 ppm.
      {"a stall filled 10 ms long", 1000, 0, 50000, 28 * kUnitsPerSecond, 31 * kUnitsPerSecond, 441},
      {"a stall filled 10 ms short", -1000, 0, 50000, 28 * kUnitsPerSecond, 31 * kUnitsPerSecond, -441},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ppm = Measure(c);
    ASSERT_TRUE(ppm);
    const double expected = ((1 + c.audioPpm / 1e6) / (1 + c.videoPpm / 1e6) - 1) * 1e6;
    EXPECT_NEAR(*ppm, expected, 50);
  }
}

TEST(ClockDrift, NoFigureUntilBothStreamsHaveRun) {
  ClockDrift drift(kRate, kFrame);
  EXPECT_FALSE(drift.Ppm());
  for (int f = 0; f < 100; ++f) drift.AddVideo(f * kFrame, f);
  EXPECT_FALSE(drift.Ppm()) << "no sound yet";
  EXPECT_FALSE(Measure({"too short", 100, 0, 0, 0, 0}, ClockDrift::kMinimumSpan / 2).has_value());
}

}  // namespace
}  // namespace platform::media
