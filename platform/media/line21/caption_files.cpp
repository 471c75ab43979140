/*
 * Turns line-21 pairs into caption output. CaptionCueTracker and SettledLines each own a decoder:
 * every Feed copies the displayed screen, decodes one pair, and compares the screen before and
 * after, so pairs must be fed in the order they were sent. SrtTime and SrtCue format tracker cues
 * as SubRip text. NtscFrameAt and DropFrameTimecode turn stream time into the time codes that
 * SccLineBuilder puts at the start of each run of hex words. Each Finish gives out what is still
 * pending when the stream ends.
 */
#include "platform/media/line21/caption_files.h"

#include <algorithm>
#include <cstdio>

namespace platform::media::line21 {

namespace {

// A shown character (spaces, also those of mid-row codes, show nothing).
bool Visible(const CaptionCell& cell) { return cell.ch != 0 && cell.ch != U' '; }

// Whether going from `before` to `after` removes or alters a shown character.
bool TakesShownText(const CaptionScreen& before, const CaptionScreen& after) {
  // Only cells that showed a character before are checked, so text typed into blank cells never
  // counts as taking shown text.
  for (int r = 0; r < kCaptionRows; ++r) {
    for (int c = 0; c < kCaptionColumns; ++c) {
      if (Visible(before.cells[r][c]) && before.cells[r][c].ch != after.cells[r][c].ch) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<CaptionCue> CaptionCueTracker::Feed(CaptionPair pair, int64_t time) {
  // This is a copy, not a reference, because Decode changes the displayed screen.
  const CaptionScreen before = m_decoder.Displayed();
  // When Decode reports no change, no cue can end or begin.
  if (!m_decoder.Decode(pair)) return std::nullopt;
  const CaptionScreen& after = m_decoder.Displayed();
  // In pop-on mode the display changes only as a whole caption appears or
  // goes, so every change ends the caption before it.
  const bool ends = m_open && (m_decoder.Mode() == CaptionMode::PopOn || TakesShownText(before, after));
  std::optional<CaptionCue> cue;
  if (ends) {
    CaptionCue c{m_start, time, before.Lines()};
    // A screen of spaces only still closes the cue, but it yields no cue.
    if (!c.lines.empty()) cue = std::move(c);
    m_open = false;
  }
  // If text remains after a cue ends, a new cue opens at the same time, so cues follow on without
  // gaps.
  if (after.Lines().empty()) {
    m_open = false;
  } else if (!m_open) {
    m_open = true;
    m_start = time;
  }
  return cue;
}

std::optional<CaptionCue> CaptionCueTracker::Finish(int64_t time) {
  if (!m_open) return std::nullopt;
  m_open = false;
  CaptionCue c{m_start, time, m_decoder.Displayed().Lines()};
  if (c.lines.empty()) return std::nullopt;
  return c;
}

std::vector<std::string> SettledLines::Feed(CaptionPair pair) {
  const CaptionScreen before = m_decoder.Displayed();
  const CaptionMode modeBefore = m_decoder.Mode();
  const bool changed = m_decoder.Decode(pair);
  std::vector<std::string> out;
  auto giveOut = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      // A line already given out is skipped while it stays on screen. The erase below forgets
      // lines that have left the screen, so the same text can be printed again later.
      if (std::find(m_printed.begin(), m_printed.end(), line) != m_printed.end()) continue;
      out.push_back(line);
      m_printed.push_back(line);
    }
  };
  if (changed) {
    const CaptionScreen& after = m_decoder.Displayed();
    if (TakesShownText(before, after)) {
      // Roll-up text settles as it rolls or goes; other text has been given out.
      if (modeBefore == CaptionMode::RollUp) giveOut(before.Lines());
      const std::vector<std::string> kept = after.Lines();
      std::erase_if(m_printed, [&](const std::string& line) {
        return std::find(kept.begin(), kept.end(), line) == kept.end();
      });
    }
    m_drawing = true;
  } else if (m_drawing && (pair.b1 & 0x7F) == 0 && (pair.b2 & 0x7F) == 0) {
    m_drawing = false;
    if (m_decoder.Mode() != CaptionMode::RollUp) giveOut(m_decoder.Displayed().Lines());
  }
  return out;
}

std::string SrtTime(int64_t time) {
  // Rounds 100 ns units to the nearest millisecond: 12345678 becomes 1235 ms, printed as
  // "00:00:01,235".
  const int64_t ms = time > 0 ? (time + 5000) / 10000 : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

std::string SrtCue(int number, const CaptionCue& cue) {
  std::string out = std::to_string(number) + "\n" + SrtTime(cue.start) + " --> " + SrtTime(cue.end) + "\n";
  for (const std::string& line : cue.lines) out += line + "\n";
  return out + "\n";
}

std::string DropFrameTimecode(int64_t frame) {
  if (frame < 0) frame = 0;
  // Frame numbers 0 and 1 of every minute but each tenth are skipped: 17982
  // frames per ten minutes, 1798 in each minute after the first.
  const int64_t tens = frame / 17982, rest = frame % 17982;
  // For frame 1800: tens 0, rest 1800, (1800-2)/1798 = 1, so n = 1802, giving "00:01:00;02". For
  // frame 17982: tens 1, rest 0, so n = 18000, giving "00:10:00;00".
  const int64_t n = frame + 18 * tens + (rest > 1 ? 2 * ((rest - 2) / 1798) : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld;%02lld", static_cast<long long>(n / 108000 % 24),
                static_cast<long long>(n / 1800 % 60), static_cast<long long>(n / 30 % 60),
                static_cast<long long>(n % 30));
  return text;
}

// 30000/1001 frames per second over 10^7 units per second gives time*3/1001000; adding half the
// divisor rounds to the nearest frame, so one second (10^7) gives frame 30.
int64_t NtscFrameAt(int64_t time) { return time > 0 ? (time * 3 + 500500) / 1001000 : 0; }

std::optional<std::string> SccLineBuilder::Feed(CaptionPair pair, int64_t frame) {
  const bool null = (pair.b1 & 0x7F) == 0 && (pair.b2 & 0x7F) == 0;
  std::optional<std::string> done;
  // A run ends at a null pair or at a skipped frame. While no line is open, m_nextFrame's starting
  // -1 is never compared.
  if (!m_line.empty() && (null || frame != m_nextFrame)) done = Finish();
  if (!null) {
    char word[8];
    std::snprintf(word, sizeof word, "%02x%02x", pair.b1, pair.b2);
    // Only the first word of a line gets the time code and a tab; later words are joined by
    // spaces.
    m_line += m_line.empty() ? DropFrameTimecode(frame) + "\t" : std::string(" ");
    m_line += word;
    m_nextFrame = frame + 1;
  }
  return done;
}

std::optional<std::string> SccLineBuilder::Finish() {
  if (m_line.empty()) return std::nullopt;
  std::string line = m_line + "\n\n";
  m_line.clear();
  return line;
}

}  // namespace platform::media::line21
