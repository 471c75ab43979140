// What a caption keeper makes of line-21 pairs: cues for SubRip (.srt) files
// and live text, and the lines of Scenarist (.scc) files.
//
// Times are 100 ns units on the caller's timeline (a graph's stream time).
// Each class is value code for one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/line21/cea608_decoder.h"

namespace platform::media::line21 {

// One caption as it stood on screen.
struct CaptionCue {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<std::string> lines;  // top to bottom, trimmed
};

// Turns the pairs of one field into cues, one per state of the displayed
// captions: a pop-on caption from its display to its removal; roll-up and
// paint-on text once its lines have settled, that is when the next change
// would take or alter something already shown (a roll, an erase, a
// rewritten cell, a new caption). Text being added is not a cue of its own.
class CaptionCueTracker {
 public:
  explicit CaptionCueTracker(int dataChannel = 1) : m_decoder(dataChannel) {}

  // Feeds one pair sent at `time`; returns the cue that this pair ended, if any.
  std::optional<CaptionCue> Feed(CaptionPair pair, int64_t time);
  // The caption still on screen, ended at `time` (the end of the stream).
  std::optional<CaptionCue> Finish(int64_t time);

  const Cea608Decoder& Decoder() const { return m_decoder; }

 private:
  Cea608Decoder m_decoder;
  bool m_open = false;  // the screen shows something since m_start
  int64_t m_start = 0;
};

// Lines for a live printout, each once as it settles: pop-on and paint-on
// lines when the pairs that drew them stop, a roll-up line when it rolls up
// or is erased (the line still being typed is not settled).
class SettledLines {
 public:
  explicit SettledLines(int dataChannel = 1) : m_decoder(dataChannel) {}
  std::vector<std::string> Feed(CaptionPair pair);

 private:
  Cea608Decoder m_decoder;
  bool m_drawing = false;               // the display changed since the last settle
  std::vector<std::string> m_printed;  // lines given out that are still on screen
};

// "HH:MM:SS,mmm" of an SRT cue time (negative times read as 0).
std::string SrtTime(int64_t time);
// One numbered SRT cue block, blank line included.
std::string SrtCue(int number, const CaptionCue& cue);

// SMPTE drop-frame time code "HH:MM:SS;FF" of a frame count at 29.97 fps.
std::string DropFrameTimecode(int64_t frame);
// The frame at 30000/1001 fps nearest to `time`.
int64_t NtscFrameAt(int64_t time);

// Collects pairs into SCC lines: a time code, then the run of pairs sent in
// consecutive frames up to the next null pair (or gap), as 4-digit hex words
// with parity bits as received. A line is complete when its run ends.
class SccLineBuilder {
 public:
  // The file's first line and the blank line after it.
  static constexpr const char* kHeader = "Scenario_V1.0\n\n";
  // Feeds the field-1 pair of frame `frame`; returns a finished line
  // ("time code<TAB>words\n\n") when this pair ended one.
  std::optional<std::string> Feed(CaptionPair pair, int64_t frame);
  // The line in progress, if any.
  std::optional<std::string> Finish();

 private:
  std::string m_line;
  int64_t m_nextFrame = -1;
};

}  // namespace platform::media::line21
