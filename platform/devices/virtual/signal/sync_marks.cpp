/*
 * Locates the sync marks of a recording and measures how far apart they are. Audio samples go
 * through FindClicks and per-frame mean luma (from MeanLuma) through FindFlashes, each yielding
 * times in seconds. PairMarks then matches each flash time to its nearest click time and
 * summarises the signed offsets. Each detector sets its threshold halfway between the signal's
 * typical level and its peak, so it adapts to the recording's volume and brightness.
 */
#include "platform/devices/virtual/signal/sync_marks.h"

#include <algorithm>
#include <cmath>

namespace platform::devices::virtual_signal {

namespace {
constexpr double kMinFlashRise = 8;  // levels of 255: well above what motion changes
}  // namespace

std::vector<double> FindClicks(std::span<const float> samples, int sampleRate) {
  std::vector<double> clicks;
  if (samples.empty() || sampleRate <= 0) return clicks;
  std::vector<float> level(samples.size());
  std::transform(samples.begin(), samples.end(), level.begin(), [](float s) { return std::fabs(s); });
  // The peak must be read before nth_element reorders the level buffer.
  const float peak = *std::max_element(level.begin(), level.end());
  auto p90 = level.begin() + std::ptrdiff_t(level.size() * 9 / 10);
  std::nth_element(level.begin(), p90, level.end());
  const float steady = *p90;
  // Silence (peak 0) or a flat signal yields no clicks. Example: peak 0.8 and steady 0.2 give a
  // threshold of 0.5.
  if (peak < 2 * steady || peak <= 0) return clicks;
  const float threshold = (peak + steady) / 2;
  const size_t gap = size_t(sampleRate) / 2;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= threshold) {
      clicks.push_back(double(i) / sampleRate);
      // Skips half a second past the onset (24000 samples at 48000 Hz), so the rest of the same
      // click is not counted again.
      i += gap;
    }
  }
  return clicks;
}

std::vector<double> FindClicks(std::span<const int16_t> samples, int channels, int sampleRate) {
  if (channels <= 0) return {};
  std::vector<float> mono(samples.size() / size_t(channels));
  // Reads only the first channel of each frame and scales it so that 32767 is just under 1.0. A
  // trailing partial frame is dropped.
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = samples[i * size_t(channels)] / 32768.0f;
  return FindClicks(std::span<const float>(mono), sampleRate);
}

std::vector<double> FindFlashes(std::span<const double> frameLuma, std::span<const double> frameTimes) {
  std::vector<double> flashes;
  const size_t n = std::min(frameLuma.size(), frameTimes.size());
  if (n == 0) return flashes;
  std::vector<double> sorted(frameLuma.begin(), frameLuma.begin() + std::ptrdiff_t(n));
  // The median is taken on a copy, so frameLuma keeps its order for the scan below.
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(n / 2), sorted.end());
  const double median = sorted[n / 2];
  const double peak = *std::max_element(frameLuma.begin(), frameLuma.begin() + std::ptrdiff_t(n));
  if (peak - median < kMinFlashRise) return flashes;
  // Example: median 100 and peak 200 give 150. Only the rising edge counts, so a run of bright
  // frames gives one flash time. Frame 0 counts if it is already bright.
  const double threshold = (peak + median) / 2;
  for (size_t i = 0; i < n; ++i)
    if (frameLuma[i] >= threshold && (i == 0 || frameLuma[i - 1] < threshold)) flashes.push_back(frameTimes[i]);
  return flashes;
}

std::vector<double> FindFlashes(std::span<const double> frameLuma, double fps) {
  std::vector<double> times(frameLuma.size());
  // A rate of zero or below puts every frame at time 0.
  for (size_t i = 0; i < times.size(); ++i) times[i] = fps > 0 ? double(i) / fps : 0;
  return FindFlashes(frameLuma, std::span<const double>(times));
}

double MeanLuma(const uint8_t* bgr24, int width, int height, int stride) {
  if (!bgr24 || width <= 0 || height <= 0) return 0;
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = bgr24 + std::ptrdiff_t(y) * stride;
    uint64_t row = 0;
    // The weights 29, 150 and 77 sum to 256, and p[0] is blue. Dividing the row sum by 256 keeps
    // the result in 0..255.
    for (int x = 0; x < width; ++x, p += 3) row += 29u * p[0] + 150u * p[1] + 77u * p[2];
    sum += double(row) / 256;
  }
  return sum / (double(width) * height);
}

SyncReport PairMarks(std::span<const double> clicks, std::span<const double> flashes, double maxDistance) {
  SyncReport r;
  for (double f : flashes) {
    double best = 0;
    bool found = false;
    for (double c : clicks) {
      // The first click is always taken. Later clicks replace it only when strictly closer, so a
      // tie keeps the earlier click. The sign of f minus c is kept.
      if (!found || std::fabs(f - c) < std::fabs(best)) best = f - c, found = true;
    }
    if (found && std::fabs(best) <= maxDistance) {
      r.offsets.push_back(best);
    } else {
      ++r.unpairedFlashes;
    }
  }
  for (double o : r.offsets) {
    r.meanOffset += o;
    r.maxAbsOffset = std::max(r.maxAbsOffset, std::fabs(o));
  }
  // Averages the paired flashes only. With no click, every flash is unpaired and the mean stays 0.
  if (!r.offsets.empty()) r.meanOffset /= double(r.offsets.size());
  return r;
}

}  // namespace platform::devices::virtual_signal
