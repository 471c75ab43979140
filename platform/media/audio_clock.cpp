#include "platform/media/audio_clock.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace platform::media {
namespace {

// Drift beyond this is told while recording (a sound card and a video
// card that run this far apart are a second out in half an hour), and
// again each time it has grown by as much.
constexpr double kWarningPpm = 500;
// Before this much of a recording the line through the stamps is too
// short to be worth a warning.
constexpr REFERENCE_TIME kWarningAfter = 10 * kUnitsPerSecond;

}  // namespace

AudioClock::AudioClock(const WAVEFORMATEX& wave, REFERENCE_TIME frameDuration)
    : m_wave(wave), m_drift(double(wave.nSamplesPerSec), frameDuration) {}

std::optional<HostEvent> AudioClock::Follow() {
  auto resampler = std::make_unique<DriftResampler>();
  std::string problem;
  if (!resampler->Open(m_wave, &problem)) {
    HostEvent e{};
    e.kind = HostEvent::Kind::kClockDrift;
    e.text = "the sound cannot follow the video's clock (" + problem + "); it is written as captured";
    return e;
  }
  m_resampler = std::move(resampler);
  return std::nullopt;
}

std::optional<HostEvent> AudioClock::AddVideo(REFERENCE_TIME time, int64_t frame) {
  m_drift.AddVideo(time, frame);
  if (!m_haveVideo) {
    m_haveVideo = true;
    m_videoStart = time;
  }
  // Once a second of video.
  if (time < m_nextCheck) return std::nullopt;
  m_nextCheck = time + kUnitsPerSecond;
  if (time - m_videoStart < kWarningAfter) return std::nullopt;
  const std::optional<double> ppm = m_drift.Ppm();
  if (!ppm || std::abs(*ppm) < std::abs(m_warnedPpm) + kWarningPpm) return std::nullopt;
  m_warnedPpm = *ppm;
  HostEvent e{};
  e.kind = HostEvent::Kind::kClockDrift;
  e.time = time;
  e.ppm = *ppm;
  char text[160];
  std::snprintf(text, sizeof text, "the audio clock runs %+.0f ppm against the video (%.1f ms a minute)%s", *ppm,
                std::abs(*ppm) * 60e-3, m_resampler ? "; the sound follows the video's clock" : "");
  e.text = text;
  return e;
}

void AudioClock::AddAudio(REFERENCE_TIME time, int64_t sample, bool filled) {
  // Sound lost and filled: its length was measured, not counted.
  if (filled) m_drift.BreakAudio();
  m_drift.AddAudio(time, sample);
}

std::span<const uint8_t> AudioClock::Convert(const uint8_t* bytes, size_t size, int64_t before) {
  m_converted.clear();
  if (!m_resampler || !m_wave.nBlockAlign) return {};
  const int frames = int(size / m_wave.nBlockAlign);
  const double ppm = m_drift.Ppm().value_or(0);
  // What the video's clock says should have come out once these are through.
  const int64_t target = std::llround(double(before + frames) / (1 + ppm / 1e6));
  // As fast as the clocks part, and a percent more to catch up.
  m_resampler->Convert(bytes, frames, target, m_converted, std::abs(ppm) + 10000);
  return m_converted;
}

void AudioClock::Flush(std::vector<uint8_t>& out) {
  if (m_resampler) m_resampler->Flush(out);
}

}  // namespace platform::media
