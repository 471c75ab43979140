// Finds the virtual signal's sync marks in a recording: the clicks in its
// audio and the flashes in its video, and how far each flash lies from the
// nearest click. Pure analysis for tests and the A/V sync benchmark; nothing
// in the capture path uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::devices::virtual_signal {

// Onset times in seconds of the clicks in mono samples (full scale = 1.0).
// A click is where the level first rises above the midpoint between the
// signal's steady level (its 90th percentile) and its peak; onsets closer
// than half a second to the previous one are the same click. A recording
// whose peak is not at least twice its steady level has no clicks.
std::vector<double> FindClicks(std::span<const float> samples, int sampleRate);
// The same for 16-bit samples of `channels` interleaved channels (the first
// channel is read).
std::vector<double> FindClicks(std::span<const int16_t> samples, int channels, int sampleRate);

// Times of the frames that start a flash: frames whose mean luma rises above
// the midpoint between the median and the maximum, the previous frame being
// below it. `frameTimes` gives each frame's time in seconds. No flashes when
// the maximum is within 8 levels (of 255) of the median.
std::vector<double> FindFlashes(std::span<const double> frameLuma, std::span<const double> frameTimes);
// Frames at a constant rate from time 0.
std::vector<double> FindFlashes(std::span<const double> frameLuma, double fps);

// Mean luma (BT.601 weights, 0..255) of one BGR24 picture.
double MeanLuma(const uint8_t* bgr24, int width, int height, int stride);

struct SyncReport {
  std::vector<double> offsets;  // flash time minus nearest click time, per paired flash
  double meanOffset = 0;
  double maxAbsOffset = 0;
  size_t unpairedFlashes = 0;   // no click within maxDistance
};

// Pairs every flash with the nearest click no further than `maxDistance`
// seconds away. A positive offset means the picture lags the sound.
SyncReport PairMarks(std::span<const double> clicks, std::span<const double> flashes, double maxDistance = 0.5);

}  // namespace platform::devices::virtual_signal
