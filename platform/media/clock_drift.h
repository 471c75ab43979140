// How fast a recording's audio clock runs against its video clock.
//
// Each stream reports where it stands on its own clock (a frame number, a
// sample number, gaps included) at a stream time (100 ns on the graph's
// clock, when the device took it). A least-squares line through each
// stream's points over a sliding window gives its true rate; the ratio of
// the two rates against their nominal ones is the drift. Stamps that jitter
// (an ALSA period, a late frame) average out over the window; frames or
// sound that never came leave no point but shift no count, so gaps do not
// bend the line. A count that restarts or jumps by a measured amount (sound
// lost and filled by the stamps, a few milliseconds either way) is marked
// with a break: the points after it share the slope of those before but
// not their line, so the jump's error does not tilt it.
//
// Not thread-safe: the AVI Mux calls it under its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/media/base.h"

namespace platform::media {

class ClockDrift {
 public:
  // `sampleRate`: the audio's nominal rate; `frameDuration`: the video's
  // nominal frame time (100 ns); `window`: the span of points kept.
  ClockDrift(double sampleRate, REFERENCE_TIME frameDuration, REFERENCE_TIME window = 90 * kUnitsPerSecond);

  void AddVideo(REFERENCE_TIME time, int64_t frame) { Add(m_video, time, double(frame), &m_videoBreak); }
  void AddAudio(REFERENCE_TIME time, int64_t sample) { Add(m_audio, time, double(sample), &m_audioBreak); }
  // The stream's next point starts a new stretch of its count.
  void BreakVideo() { m_videoBreak = true; }
  void BreakAudio() { m_audioBreak = true; }

  // Parts per million the audio clock runs fast against the video clock
  // (positive: more samples per frame than nominal); nullopt until both
  // streams span kMinimumSpan. An early answer is rough, but its error
  // times the time so far stays within the stamps' jitter.
  std::optional<double> Ppm() const;
  static constexpr REFERENCE_TIME kMinimumSpan = kUnitsPerSecond / 2;

 private:
  struct Point {
    REFERENCE_TIME time;
    double position;
    int64_t stretch;  // points of one stretch lie on one line
  };
  void Add(std::deque<Point>& points, REFERENCE_TIME time, double position, bool* brk);
  // Units per second of the points' line, or 0 when they span too little.
  double Slope(const std::deque<Point>& points) const;

  const double m_sampleRate;
  const double m_frameRate;
  const REFERENCE_TIME m_window;
  std::deque<Point> m_video, m_audio;
  bool m_videoBreak = false, m_audioBreak = false;
};

}  // namespace platform::media
