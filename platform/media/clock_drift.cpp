#include "platform/media/clock_drift.h"

namespace platform::media {

namespace {
// One point per stream in this much time is plenty for a line over minutes.
constexpr REFERENCE_TIME kSpacing = kUnitsPerSecond / 20;
}  // namespace

ClockDrift::ClockDrift(double sampleRate, REFERENCE_TIME frameDuration, REFERENCE_TIME window)
    : m_sampleRate(sampleRate), m_frameRate(double(kUnitsPerSecond) / double(frameDuration)), m_window(window) {}

void ClockDrift::Add(std::deque<Point>& points, REFERENCE_TIME time, double position, bool* brk) {
  // The first point after a break is kept whatever its spacing.
  if (!points.empty() && !*brk && time < points.back().time + kSpacing) return;
  const int64_t stretch = points.empty() ? 0 : points.back().stretch + (*brk ? 1 : 0);
  *brk = false;
  points.push_back({time, position, stretch});
  while (points.size() > 2 && points.front().time < time - m_window) points.pop_front();
}

double ClockDrift::Slope(const std::deque<Point>& points) const {
  if (points.size() < 3 || points.back().time - points.front().time < kMinimumSpan) return 0;
  // One slope through every stretch, each about its own means (centred
  // sums keep the precision of hours of samples).
  const double t0 = double(points.front().time), p0 = points.front().position;
  double stt = 0, stp = 0;
  for (size_t begin = 0; begin < points.size();) {
    size_t end = begin;
    double st = 0, sp = 0;
    for (; end < points.size() && points[end].stretch == points[begin].stretch; ++end) {
      st += (double(points[end].time) - t0) / kUnitsPerSecond;
      sp += points[end].position - p0;
    }
    const double n = double(end - begin), mt = st / n, mp = sp / n;
    for (size_t i = begin; i < end; ++i) {
      const double dt = (double(points[i].time) - t0) / kUnitsPerSecond - mt, dp = points[i].position - p0 - mp;
      stt += dt * dt;
      stp += dt * dp;
    }
    begin = end;
  }
  return stt > 0 ? stp / stt : 0;
}

std::optional<double> ClockDrift::Ppm() const {
  const double video = Slope(m_video), audio = Slope(m_audio);
  if (video <= 0 || audio <= 0) return std::nullopt;
  return ((audio / m_sampleRate) / (video / m_frameRate) - 1) * 1e6;
}

}  // namespace platform::media
