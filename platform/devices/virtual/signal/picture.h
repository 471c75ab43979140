// The virtual card's test picture.
//
// Each input looks different at a glance: S-Video shows colour bars with a
// bouncing box, Composite a diagonal gradient with a zone plate and a ball
// circling it, the tuner a crosshatch with a sweeping bar, or moving snow when
// the tuned channel has no signal. Every frame carries its frame counter and
// its stream time (HH:MM:SS:FF) in large digits, and the frame whose time span
// holds a whole second shows a white band across the lower part, in step with
// the click of the virtual audio (tone.h), so A/V sync can be measured from a
// recorded file.
//
// Brightness, contrast, hue and saturation act as a decoder's processing
// amplifier on the whole picture except the flash band (kept pure white so it
// stands out): 5000 is neutral, 0 and 10000 the extremes. Only a picture
// turned almost white by brightness near the top hides the flash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::devices::virtual_signal {

enum class VideoInput { SVideo, Composite, Tuner };

// How the lines of a frame were taken. Interlaced frames hold two fields,
// the first at the frame's start and the second half a frame later; what
// moves stands in a different place in the lines of each. Text, counter and
// flash band belong to the frame and are the same in both fields.
enum class FieldOrder { Progressive, TopFirst, BottomFirst };

constexpr int kProcAmpMin = 0;
constexpr int kProcAmpMax = 10000;
constexpr int kProcAmpNeutral = 5000;

struct PictureParams {
  VideoInput input = VideoInput::Composite;
  bool tunerHasSignal = true;  // Tuner only: false shows snow
  int64_t frameNumber = 0;     // drawn as the frame counter; drives the motion
  int64_t streamTime = 0;      // start of the frame, 100 ns units; drawn as time
  double fps = 25.0;           // 25 or 29.97: numbers the frames within a second
  int brightness = kProcAmpNeutral;
  int contrast = kProcAmpNeutral;
  int hue = kProcAmpNeutral;
  int saturation = kProcAmpNeutral;
  bool flash = false;  // draw the white band (see FrameHasFlash)
  FieldOrder fields = FieldOrder::Progressive;
};

// Start of frame `frameNumber` in 100 ns units, rounded down; 29.97 (any rate
// within 0.01 of it) is taken as exactly 30000/1001.
int64_t FrameStartTime(int64_t frameNumber, double fps);
// True when the span [start, stop) holds a whole second: the frame to flash.
bool FrameHasFlash(int64_t start, int64_t stop);
// The same for frame `frameNumber` of a stream starting at time 0.
bool FrameHasFlash(int64_t frameNumber, double fps);

// The time drawn in the picture, "HH:MM:SS:FF": whole seconds of
// `streamTime`, and FF the frame's number within that second (0 for the
// first frame starting in it), from the frame nearest to `streamTime` on the
// exact grid of FrameStartTime. Start times that drift from that grid (a
// whole 333667 per frame at 29.97 fps) can repeat a number once their drift
// nears the gap between a frame start and the second before it.
std::string Timecode(int64_t streamTime, double fps);

// Fills `height` rows of `width` BGR pixels, bottom row first (a bottom-up
// 24-bit DIB); `stride` is the distance between rows (at least width * 3).
// Row padding is left alone. Sizes below 16 x 16 are filled with black.
// Keeps a per-thread cache of the static background for the last size, input
// and colour settings, so a stream of frames only draws the moving parts.
void RenderPicture(const PictureParams& params, uint8_t* bgr24, int width, int height, int stride);

// The same with a cache owned by the caller (for a filter that wants its
// memory freed with it). Not thread-safe: one renderer per streaming thread.
class PictureRenderer {
 public:
  PictureRenderer();
  ~PictureRenderer();
  PictureRenderer(const PictureRenderer&) = delete;
  PictureRenderer& operator=(const PictureRenderer&) = delete;

  void Render(const PictureParams& params, uint8_t* bgr24, int width, int height, int stride);
  // The same picture, for a buffer handed round again (a pool's): one that
  // holds the last picture this renderer drew into it, untouched since, or
  // one it has not drawn into. Only what differs between the two pictures
  // is redrawn. Every such buffer must stay allocated while the renderer
  // lives (another buffer at the same address would be taken for it).
  void RenderOver(const PictureParams& params, uint8_t* bgr24, int width, int height, int stride);

 private:
  struct Held;
  void Render(const PictureParams& params, uint8_t* bgr24, int width, int height, int stride, bool over);

  struct Cache;
  std::vector<Held> m_held;
  std::unique_ptr<Cache> m_cache;
};

}  // namespace platform::devices::virtual_signal
