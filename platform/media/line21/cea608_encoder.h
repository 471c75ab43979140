// Caption encoder: a script of caption events in, the field-1 pair stream out
// (data channel 1, one pair per video frame, padded with null pairs).
// Control codes, special and extended characters and mid-row codes are sent
// twice in consecutive frames, as broadcast encoders do.
#pragma once

#include <string>
#include <vector>

#include "platform/media/line21/cea608.h"

namespace platform::media::line21 {

// A run of text in one style. A style change inside a line costs one column
// (the mid-row code shows as a space): a trailing space of the run before it is
// used for that column. '\b' in the text sends a backspace.
struct CaptionSpan {
  std::string text;  // UTF-8, characters of the caption character sets
  CaptionStyle style;
};

struct CaptionLine {
  int row = 14;     // 0..14; for roll-up, the base row
  int column = 0;   // 0..31
  std::vector<CaptionSpan> spans;
  bool clearRowFirst = false;  // delete to end of row after placing the cursor
};

struct CaptionEvent {
  enum class Kind { PopOn, RollUp, PaintOn, EraseDisplayed, EraseNonDisplayed };
  Kind kind = Kind::PopOn;
  double at = 0;  // seconds from the start: earliest time of the event's first pair
  std::vector<CaptionLine> lines;  // roll-up: exactly one
  int rollUpRows = 2;              // 2, 3 or 4

  static CaptionEvent PopOn(double at, std::vector<CaptionLine> lines);
  static CaptionEvent RollUp(double at, int rows, CaptionLine line);
  static CaptionEvent PaintOn(double at, std::vector<CaptionLine> lines);
  static CaptionEvent Erase(double at);        // EDM
  static CaptionEvent ClearBuffer(double at);  // ENM
};

// A line of one run of text, for scripts.
CaptionLine TextLine(int row, int column, std::string text, CaptionStyle style = {});

class Cea608Encoder {
 public:
  explicit Cea608Encoder(double fps) : m_fps(fps) {}

  // The pairs of one event, back to back, without padding.
  std::vector<CaptionPair> EventPairs(const CaptionEvent& event) const;

  // The whole stream of durationSeconds * fps pairs. Events are taken in the
  // order of their times; one that would overlap the one before it starts
  // right after it. Pairs past the end are cut. When endFrames is given, it
  // receives, in script order, the frame just after each event's last pair.
  std::vector<CaptionPair> Encode(const std::vector<CaptionEvent>& script, double durationSeconds,
                                  std::vector<int>* endFrames = nullptr) const;

  double Fps() const { return m_fps; }

 private:
  double m_fps;
};

// The demonstration script of the virtual card's VBI pin: pop-on, roll-up and
// paint-on captions over kDemoLoopSeconds, the first caption on screen within
// about a second and a half.
inline constexpr double kDemoLoopSeconds = 24.0;
const std::vector<CaptionEvent>& DemoCaptionScript();
// One loop of the demonstration stream at the given frame rate (one pair per
// frame, about 24 * fps pairs); play it over and over. The reference stays
// valid for the life of the process.
const std::vector<CaptionPair>& DemoCaptionStream(double fps);

}  // namespace platform::media::line21
