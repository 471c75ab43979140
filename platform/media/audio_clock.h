// The sound card's clock against the video card's, for a mux that writes
// both: the drift measured from the streams' counts (ClockDrift), a warning
// each time it passes the line, and, when asked, the sound brought to the
// video's clock (DriftResampler), so that samples counted at the nominal
// rate land where the pictures taken with them do.
//
// Not thread-safe: a mux calls it under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/audio_resampler.h"
#include "platform/media/clock_drift.h"
#include "platform/media/formats.h"
#include "platform/media/host.h"

namespace platform::media {

class AudioClock {
 public:
  // `wave`: the sound as captured; `frameDuration`: the video's nominal
  // frame time (100 ns).
  AudioClock(const WAVEFORMATEX& wave, REFERENCE_TIME frameDuration);

  // Resamples what Convert is given from now on; an event telling why
  // when the sound cannot follow (it is then written as captured).
  std::optional<HostEvent> Follow();
  bool Following() const { return m_resampler != nullptr; }

  // A frame's number and time; an event when the drift has passed the
  // warning line, or grown by as much since the last warning.
  std::optional<HostEvent> AddVideo(REFERENCE_TIME time, int64_t frame);
  // A block's first sample number and time; `filled`: the block follows
  // sound lost and filled, its count jumped by a measured amount.
  void AddAudio(REFERENCE_TIME time, int64_t sample, bool filled);

  // Captured sound on its way to the file, `before` captured samples
  // having gone ahead of it: the same bytes at the video's clock. Only
  // while Following(); the span lasts until the next call.
  std::span<const uint8_t> Convert(const uint8_t* bytes, size_t size, int64_t before);
  // What the resampler still holds, at the end.
  void Flush(std::vector<uint8_t>& out);

  std::optional<double> Ppm() const { return m_drift.Ppm(); }

 private:
  const WAVEFORMATEX m_wave;
  ClockDrift m_drift;
  std::unique_ptr<DriftResampler> m_resampler;
  std::vector<uint8_t> m_converted;
  bool m_haveVideo = false;
  REFERENCE_TIME m_videoStart = 0;
  REFERENCE_TIME m_nextCheck = 0;
  double m_warnedPpm = 0;
};

}  // namespace platform::media
