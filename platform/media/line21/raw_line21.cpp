#include "platform/media/line21/raw_line21.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace platform::media::line21 {
namespace {

constexpr int kRunInCycles = 7;
constexpr int kTotalBits = kRunInCycles + 3 + 16;

// Position where the signal crosses `level` between samples i-1 and i.
double Crossing(const std::vector<double>& s, size_t i, double level) {
  const double a = s[i - 1], b = s[i];
  return (b == a) ? static_cast<double>(i) : static_cast<double>(i - 1) + (level - a) / (b - a);
}

// Rising crossings of `mid`, with hysteresis so that noise near the middle
// does not count as an edge.
std::vector<double> RisingEdges(const std::vector<double>& s, size_t from, size_t to, double mid, double hyst) {
  std::vector<double> edges;
  bool high = s[from] > mid;
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
    if (!high && s[i] > mid + hyst) {
      high = true;
      // Walk back to where the signal passed the middle.
      size_t j = i;
      while (j > from + 1 && s[j - 1] > mid) --j;
      edges.push_back(Crossing(s, j, mid));
    } else if (high && s[i] < mid - hyst) {
      high = false;
    }
  }
  return edges;
}

double Mean(const std::vector<double>& s, double from, double to) {
  const auto a = static_cast<size_t>(std::max(0.0, std::ceil(from)));
  const auto b = std::min(s.size(), static_cast<size_t>(std::max(0.0, std::floor(to))) + 1);
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += s[i];
  return b > a ? sum / static_cast<double>(b - a) : 0.0;
}

}  // namespace

bool DecodeRawLine21(const uint8_t* samples, int count, double samplingRate, uint8_t out[2]) {
  if (!samples || count <= 0 || samplingRate <= 0) return false;
  const double nominal = samplingRate / kLine21BitRate;  // samples per bit
  if (nominal < 2.0 || count < (kTotalBits - 2) * nominal) return false;
  const auto n = static_cast<size_t>(count);

  // Smoothing over a third of a bit takes the edge off noise and keeps the
  // run-in at more than four fifths of its height.
  const int w = std::max(1, static_cast<int>(std::lround(nominal / 3)));
  std::vector<double> s(n);
  {
    double sum = 0;
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) prefix[i + 1] = (sum += samples[i]);
    for (size_t i = 0; i < n; ++i) {
      const size_t a = i >= static_cast<size_t>(w / 2) ? i - w / 2 : 0;
      const size_t b = std::min(n, a + w);
      s[i] = (prefix[b] - prefix[a]) / static_cast<double>(b - a);
    }
  }

  // Rough levels from the whole line, robust to a few stray samples.
  std::vector<double> sorted = s;
  std::sort(sorted.begin(), sorted.end());
  const double lo = sorted[n / 50];
  const double hi = sorted[n - 1 - n / 50];
  if (hi - lo < 24) return false;

  // The run-in: the only place where rising edges come one bit apart (data
  // needs a zero between two ones, so its rising edges are two bits apart).
  // Noise may hide one cycle: a two-bit gap inside the run is allowed, but
  // the run ends on a one-bit step.
  const std::vector<double> edges = RisingEdges(s, 0, n, (lo + hi) / 2, (hi - lo) / 10);
  auto steps = [&](size_t j, double bits) {
    return std::abs(edges[j] - edges[j - 1] - bits * nominal) < 0.25 * nominal;
  };
  std::vector<double> run;  // edge positions
  std::vector<int> cycle;   // and their cycle numbers within the run-in
  for (size_t i = 0; i < edges.size() && run.size() < 5;) {
    run.assign(1, edges[i]);
    cycle.assign(1, 0);
    size_t j = i + 1;
    size_t lastSingle = i;  // last edge reached by a one-bit step
    for (; j < edges.size() && (steps(j, 1) || steps(j, 2)); ++j) {
      const int gap = steps(j, 1) ? 1 : 2;
      if (gap == 1) lastSingle = j;
      run.push_back(edges[j]);
      cycle.push_back(cycle.back() + gap);
    }
    run.resize(lastSingle - i + 1);
    cycle.resize(run.size());
    i = std::max(j, i + 1);
  }
  if (run.size() < 5 || cycle.back() > kRunInCycles) return false;
  // Bit period: least-squares slope of edge position against cycle number.
  double meanK = 0, meanE = 0;
  for (size_t k = 0; k < run.size(); ++k) {
    meanK += cycle[k];
    meanE += run[k];
  }
  meanK /= static_cast<double>(run.size());
  meanE /= static_cast<double>(run.size());
  double sxy = 0, sxx = 0;
  for (size_t k = 0; k < run.size(); ++k) {
    sxy += (cycle[k] - meanK) * (run[k] - meanE);
    sxx += (cycle[k] - meanK) * (cycle[k] - meanK);
  }
  const double T = sxy / sxx;
  const double firstEdge = run.front();
  const double lastEdge = run.back();

  // Levels from the run-in itself.
  double rlo = 1e9, rhi = -1e9;
  for (auto i = static_cast<size_t>(std::max(0.0, firstEdge - T / 4));
       i < n && static_cast<double>(i) < lastEdge + 0.75 * T; ++i) {
    rlo = std::min(rlo, s[i]);
    rhi = std::max(rhi, s[i]);
  }
  const double thr = (rlo + rhi) / 2;

  // The start bit's rising edge comes after two zero bits.
  const auto searchFrom = static_cast<size_t>(lastEdge + 1.5 * T);
  const auto searchTo = std::min(n, static_cast<size_t>(lastEdge + 4.0 * T));
  if (searchFrom + 2 >= searchTo) return false;
  const std::vector<double> start = RisingEdges(s, searchFrom, searchTo, thr, (rhi - rlo) / 6);
  if (start.empty()) return false;
  const double e = start.front();
  if (e + 16.75 * T > static_cast<double>(n)) return false;  // the last bit's sampling window
  if (Mean(s, e + 0.25 * T, e + 0.75 * T) <= thr) return false;

  uint16_t bits = 0;
  for (int k = 0; k < 16; ++k) {
    const double centre = e + (1.5 + k) * T;
    if (Mean(s, centre - T / 4, centre + T / 4) > thr) bits |= static_cast<uint16_t>(1u << k);
  }
  out[0] = static_cast<uint8_t>(bits & 0xFF);
  out[1] = static_cast<uint8_t>(bits >> 8);
  return true;
}

void EncodeRawLine21(const uint8_t in[2], uint8_t* samples, int count, double samplingRate,
                     const RawLine21Options& options) {
  if (!samples || count <= 0) return;
  // Bit values after the run-in: two zeros, the start bit, then the data.
  int bits[3 + 16 + 1] = {0, 0, 1};
  for (int k = 0; k < 16; ++k) bits[3 + k] = (in[k / 8] >> (k % 8)) & 1;
  bits[19] = 0;
  const double black = options.black, white = options.white;
  constexpr double kEdge = 0.25;  // bits
  for (int i = 0; i < count; ++i) {
    const double u = (i / samplingRate - options.startSeconds) * kLine21BitRate;
    double level = 0;  // 0..1
    if (u >= 0 && u < kRunInCycles) {
      level = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * u);
    } else if (u >= kRunInCycles && u < kTotalBits + kEdge) {
      const double d = u - kRunInCycles;
      const int j = static_cast<int>(std::floor(d));
      const double frac = d - j;
      const int cur = bits[std::min(j, 19)];
      level = cur;
      if (frac < kEdge / 2 && j > 0) {
        const double x = frac / kEdge + 0.5;
        level = bits[j - 1] + (cur - bits[j - 1]) * (0.5 - 0.5 * std::cos(std::numbers::pi * x));
      } else if (frac > 1 - kEdge / 2) {
        const int next = bits[std::min(j + 1, 19)];
        const double x = (frac - 1) / kEdge + 0.5;
        level = cur + (next - cur) * (0.5 - 0.5 * std::cos(std::numbers::pi * x));
      }
    }
    samples[i] = static_cast<uint8_t>(std::clamp(std::lround(black + (white - black) * level), 0L, 255L));
  }
}

}  // namespace platform::media::line21
