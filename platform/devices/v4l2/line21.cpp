#include "platform/devices/v4l2/line21.h"

#include <algorithm>
#include <vector>

namespace platform::devices {
namespace {

constexpr double kLineRate = 15734.264;     // 525-line system, Hz
constexpr double kBitRate = 32 * kLineRate; // about 503.5 kHz
constexpr int kMinRunInEdges = 5;           // of seven, to allow a clipped first cycle

}  // namespace

std::optional<Line21Pair> DecodeLine21(std::span<const uint8_t> s, double samplingRate) {
  if (s.size() < 16 || samplingRate <= 0) return std::nullopt;
  const double period = samplingRate / kBitRate;  // samples per bit
  if (period < 3) return std::nullopt;

  auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  const int amplitude = *hi - *lo;
  if (amplitude < 32) return std::nullopt;  // a flat or noise-only line
  const double threshold = (*lo + *hi) / 2.0;
  const double hysteresis = amplitude / 8.0;

  // Rising crossings of the threshold, with hysteresis against noise, placed
  // between samples by linear interpolation.
  std::vector<double> rising;
  bool high = s[0] > threshold;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!high && s[i] > threshold + hysteresis) {
      size_t j = i;
      while (j > 0 && s[j - 1] > threshold) --j;  // last sample below threshold is j-1
      double pos = static_cast<double>(j);
      if (j > 0 && s[j] != s[j - 1]) {
        pos = (j - 1) + (threshold - s[j - 1]) / (static_cast<double>(s[j]) - s[j - 1]);
      }
      rising.push_back(pos);
      high = true;
    } else if (high && s[i] < threshold - hysteresis) {
      high = false;
    }
  }

  // The run-in: consecutive rising edges one bit period apart; the edge after
  // its last one opens the third start bit.
  for (size_t first = 0; first < rising.size(); ++first) {
    size_t last = first;
    while (last + 1 < rising.size()) {
      double d = rising[last + 1] - rising[last];
      if (d < 0.8 * period || d > 1.2 * period) break;
      ++last;
    }
    const size_t edges = last - first + 1;
    if (edges < kMinRunInEdges) {
      first = last;  // the loop's ++ moves past this run
      continue;
    }
    if (last + 1 >= rising.size()) return std::nullopt;
    const double measured = (rising[last] - rising[first]) / static_cast<double>(edges - 1);
    const double start = rising[last + 1];
    const double gap = start - rising[last];
    if (gap < 1.5 * measured || gap > 4.5 * measured) return std::nullopt;

    Line21Pair pair;
    for (int bit = 0; bit < 16; ++bit) {
      const double centre = start + measured * (1.5 + bit);
      const auto c = static_cast<long>(centre + 0.5);
      if (c < 1 || c + 1 >= static_cast<long>(s.size())) return std::nullopt;
      const int level = s[c - 1] + s[c] + s[c + 1];
      if (level > 3 * threshold) pair.byte[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    pair.parityOk[0] = OddParity(pair.byte[0]);
    pair.parityOk[1] = OddParity(pair.byte[1]);
    return pair;
  }
  return std::nullopt;
}

}  // namespace platform::devices
