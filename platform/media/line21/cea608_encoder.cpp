/*
 * Turns a caption script into one pair per video frame. EventPairs lowers each event into control
 * codes and characters through PairWriter, which packs printable characters two per pair and sends
 * each control code twice; Position, Preamble and MidRowCodes pick the codes that put the cursor
 * at a row, column and style. Encode orders events by time and writes each event's pairs from its
 * start frame, or right after the previous event's last pair if that is later, into a stream
 * padded with null pairs. The demo functions build one fixed script and cache its encoded stream
 * per frame rate under a mutex.
 */
#include "platform/media/line21/cea608_encoder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

namespace platform::media::line21 {
namespace {

// First byte of the preamble address codes for rows 0..14, and whether the
// row is the second of its group (second byte bit 5).
struct PreambleRow {
  uint8_t b1;
  bool second;
};
// Indexed by row; matches the decoder's row lookup, e.g. row 4 is first byte 0x15 with bit 5
// clear, row 13 is 0x14. Row 10 (first byte 0x10) has no second-row form.
constexpr PreambleRow kPreambleRows[15] = {
    {0x11, false}, {0x11, true}, {0x12, false}, {0x12, true}, {0x15, false},
    {0x15, true},  {0x16, false}, {0x16, true}, {0x17, false}, {0x17, true},
    {0x10, false}, {0x13, false}, {0x13, true}, {0x14, false}, {0x14, true},
};

// Builds the pairs of one event: printable characters two to a pair, every
// code from the control group sent twice.
class PairWriter {
 public:
  explicit PairWriter(std::vector<CaptionPair>& out) : m_out(out) {}

  // Flushing first keeps a held character ahead of the control code. The decoder acts on the first
  // copy and skips an identical pair that follows it.
  void Control(uint8_t b1, uint8_t b2) {
    Flush();
    const CaptionPair pair = MakePair(b1, b2);
    m_out.push_back(pair);
    m_out.push_back(pair);
  }
  void Misc(line21::Misc code) { Control(kMiscFirstByte, static_cast<uint8_t>(code)); }

  // An odd character is held until a second one or a flush completes its pair.
  void Standard(uint8_t c) {
    if (m_pending) {
      m_out.push_back(MakePair(*m_pending, c));
      m_pending.reset();
    } else {
      m_pending = c;
    }
  }

  // The 0x00 padding byte is below 0x20, so the decoder draws nothing for it.
  void Flush() {
    if (m_pending) {
      m_out.push_back(MakePair(*m_pending, 0x00));
      m_pending.reset();
    }
  }

 private:
  std::vector<CaptionPair>& m_out;
  std::optional<uint8_t> m_pending;
};

// Second byte: 0x40, bit 5 for the second row of a group, attr << 1, and the underline bit; attr
// 0..6 is a colour, 7 italics, 8..15 an indent of (attr - 8) * 4 columns. Row 12 with attr 10
// gives 0x13, 0x74, cursor at column 8. Rows outside 0..14 are clamped.
void Preamble(PairWriter& w, int row, int attr, bool underline) {
  const PreambleRow& r = kPreambleRows[std::clamp(row, 0, 14)];
  w.Control(r.b1, static_cast<uint8_t>(0x40 | (r.second ? 0x20 : 0) | (attr << 1) | (underline ? 1 : 0)));
}

// The mid-row codes that turn the default style into `style`.
std::vector<uint8_t> MidRowCodes(const CaptionStyle& style) {
  const uint8_t u = style.underline ? 1 : 0;
  std::vector<uint8_t> codes;
  // The decoder's colour code clears italics and its italics code keeps the colour, so an italic
  // colour needs the colour code first; plain white italics needs only the italics code. Italic
  // underlined cyan gives 0x27 then 0x2F.
  if (!style.italic || style.colour != CaptionColour::White) {
    codes.push_back(static_cast<uint8_t>(0x20 | (static_cast<int>(style.colour) << 1) | u));
  }
  if (style.italic) codes.push_back(static_cast<uint8_t>(0x2E | u));
  return codes;
}

// Places the cursor at (row, column) with `style` in force.
void Position(PairWriter& w, int row, int column, const CaptionStyle& style) {
  // A preamble sets colour or italics only at column 0 and indents only to multiples of 4, and
  // each mid-row code takes a column, so the start moves left by the code count to make the text
  // begin at `column`. Yellow at column 6: code 0x2A, start 5, indent 4, tab 1, the code fills
  // column 5 as a space and text starts at 6. The start is never below 0.
  column = std::clamp(column, 0, 31);
  const bool plain = style.colour == CaptionColour::White && !style.italic;
  // At column 0, a single colour or white italics fits in the preamble's attribute; an italic
  // colour needs mid-row codes.
  if (column == 0 && !plain && !(style.italic && style.colour != CaptionColour::White)) {
    Preamble(w, row, style.italic ? 7 : static_cast<int>(style.colour), style.underline);
    return;
  }
  const std::vector<uint8_t> mids = plain ? std::vector<uint8_t>{} : MidRowCodes(style);
  const int start = std::max(0, column - static_cast<int>(mids.size()));
  Preamble(w, row, 8 + start / 4, style.underline);
  if (start % 4) w.Control(kTabFirstByte, static_cast<uint8_t>(0x20 + start % 4));
  for (uint8_t m : mids) w.Control(0x11, m);
}

// A backspace character becomes BS and characters outside the sets become '?'. An extended
// character is sent after its standard fallback, which a decoder with the extended set overwrites
// by stepping back one column.
void Text(PairWriter& w, const std::u32string& text) {
  for (char32_t ch : text) {
    if (ch == U'\b') {
      w.Misc(Misc::BS);
      continue;
    }
    const std::optional<CharCode> code = EncodeChar(ch);
    if (!code) {
      w.Standard('?');
      continue;
    }
    switch (code->kind) {
      case CharCode::Kind::Standard:
        w.Standard(code->b1);
        break;
      case CharCode::Kind::Special:
        w.Control(code->b1, code->b2);
        break;
      case CharCode::Kind::Extended:
        w.Standard(code->fallback);
        w.Control(code->b1, code->b2);
        break;
    }
  }
}

// Without spans only the cursor is placed. DER comes after positioning so it clears from the new
// cursor to the end of the row.
void Line(PairWriter& w, const CaptionLine& line) {
  if (line.spans.empty()) {
    Position(w, line.row, line.column, {});
    if (line.clearRowFirst) w.Misc(Misc::DER);
    return;
  }
  Position(w, line.row, line.column, line.spans.front().style);
  if (line.clearRowFirst) w.Misc(Misc::DER);
  for (size_t i = 0; i < line.spans.size(); ++i) {
    std::u32string text = DecodeUtf8(line.spans[i].text);
    // The next run's mid-row code stands in for this run's trailing space.
    if (i + 1 < line.spans.size() && !text.empty() && text.back() == U' ') text.pop_back();
    if (i > 0) {
      for (uint8_t m : MidRowCodes(line.spans[i].style)) w.Control(0x11, m);
    }
    Text(w, text);
  }
}

}  // namespace

CaptionEvent CaptionEvent::PopOn(double at, std::vector<CaptionLine> lines) {
  return CaptionEvent{Kind::PopOn, at, std::move(lines), 2};
}
CaptionEvent CaptionEvent::RollUp(double at, int rows, CaptionLine line) {
  // Roll-up depth is clamped to 2..4 rows.
  return CaptionEvent{Kind::RollUp, at, {std::move(line)}, std::clamp(rows, 2, 4)};
}
CaptionEvent CaptionEvent::PaintOn(double at, std::vector<CaptionLine> lines) {
  return CaptionEvent{Kind::PaintOn, at, std::move(lines), 2};
}
CaptionEvent CaptionEvent::Erase(double at) { return CaptionEvent{Kind::EraseDisplayed, at, {}, 2}; }
CaptionEvent CaptionEvent::ClearBuffer(double at) { return CaptionEvent{Kind::EraseNonDisplayed, at, {}, 2}; }

CaptionLine TextLine(int row, int column, std::string text, CaptionStyle style) {
  return CaptionLine{row, column, {CaptionSpan{std::move(text), style}}, false};
}

std::vector<CaptionPair> Cea608Encoder::EventPairs(const CaptionEvent& event) const {
  std::vector<CaptionPair> out;
  PairWriter w(out);
  switch (event.kind) {
    case CaptionEvent::Kind::PopOn:
      // RCL makes following text go to hidden memory, which is cleared, filled and then swapped on
      // screen by EOC.
      w.Misc(Misc::RCL);
      // After the last swap the hidden memory holds the old caption.
      w.Misc(Misc::ENM);
      for (const CaptionLine& line : event.lines) Line(w, line);
      w.Misc(Misc::EOC);
      break;
    case CaptionEvent::Kind::RollUp: {
      static constexpr Misc kRollUp[3] = {Misc::RU2, Misc::RU3, Misc::RU4};
      w.Misc(kRollUp[std::clamp(event.rollUpRows, 2, 4) - 2]);
      // CR scrolls the window up one row before the new line is written.
      w.Misc(Misc::CR);
      for (const CaptionLine& line : event.lines) Line(w, line);
      break;
    }
    case CaptionEvent::Kind::PaintOn:
      w.Misc(Misc::RDC);
      for (const CaptionLine& line : event.lines) Line(w, line);
      break;
    case CaptionEvent::Kind::EraseDisplayed:
      w.Misc(Misc::EDM);
      break;
    case CaptionEvent::Kind::EraseNonDisplayed:
      w.Misc(Misc::ENM);
      break;
  }
  // Sends a final odd character padded with 0x00.
  w.Flush();
  return out;
}

std::vector<CaptionPair> Cea608Encoder::Encode(const std::vector<CaptionEvent>& script, double durationSeconds,
                                               std::vector<int>* endFrames) const {
  // Frame count is duration * fps rounded; a negative result becomes an empty stream.
  const auto total = static_cast<size_t>(std::max<long long>(0, std::llround(durationSeconds * m_fps)));
  std::vector<CaptionPair> stream(total, kNullPair);
  std::vector<size_t> order(script.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // A stable sort keeps events with equal times in script order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return script[a].at < script[b].at; });
  if (endFrames) endFrames->assign(script.size(), 0);
  size_t cursor = 0;
  for (size_t index : order) {
    const CaptionEvent& event = script[index];
    const auto wanted = static_cast<size_t>(std::max(0LL, std::llround(event.at * m_fps)));
    // Events never overlap: an event at 1.0 s at 30 fps wants frame 30, but if the previous one
    // ran to frame 43 it starts there.
    size_t frame = std::max(cursor, wanted);
    for (const CaptionPair& pair : EventPairs(event)) {
      // Pairs past the end are dropped, but the frame count still advances, so an end frame may
      // exceed the stream length.
      if (frame < total) stream[frame] = pair;
      ++frame;
    }
    cursor = frame;
    // Stored at the event's script index, not its sorted position: the frame after its last pair.
    if (endFrames) (*endFrames)[index] = static_cast<int>(frame);
  }
  return stream;
}

const std::vector<CaptionEvent>& DemoCaptionScript() {
  // Never destroyed: a streaming card may encode while the process exits.
  static const auto* script = new std::vector<CaptionEvent>([] {
    const CaptionStyle yellow{CaptionColour::Yellow, false, false};
    const CaptionStyle italic{CaptionColour::White, false, true};
    const CaptionStyle cyanUnderlined{CaptionColour::Cyan, true, false};
    const CaptionStyle green{CaptionColour::Green, false, false};
    std::vector<CaptionEvent> s;
    s.push_back(CaptionEvent::PopOn(0.1, {TextLine(12, 4, "ZORVCAP CLOSED CAPTIONS"),
                                          CaptionLine{13, 4, {{"Pop-on caption ", {}}, {"line 21", yellow}}}}));
    s.push_back(CaptionEvent::PopOn(
        4.5, {TextLine(11, 0, "Special characters:", italic),
              TextLine(12, 2, "\u266A \u00BD \u00AE \u2122 \u00E9\u00E8 \u00D1 \u00C9 \u00DC \u00E7 \u266A"),
              TextLine(13, 8, "Underlined cyan", cyanUnderlined)}));
    // Erased before roll-up starts: not every decoder clears the screen on the switch.
    s.push_back(CaptionEvent::Erase(8.8));
    s.push_back(CaptionEvent::RollUp(9.0, 3, TextLine(14, 0, "Roll-up captions scroll")));
    s.push_back(CaptionEvent::RollUp(10.5, 3, TextLine(14, 0, "one line at a time,")));
    s.push_back(CaptionEvent::RollUp(12.0, 3, TextLine(14, 0, "three rows deep.")));
    s.push_back(CaptionEvent::RollUp(13.5, 3, TextLine(14, 0, "The top line rolls away.")));
    s.push_back(CaptionEvent::Erase(15.3));
    s.push_back(CaptionEvent::PaintOn(15.5, {TextLine(1, 2, "Paint-on text appears"),
                                             TextLine(2, 2, "character by character,")}));
    // DER clears the old row text after the cursor so the shorter green text leaves no remainder
    // of the first paint-on line.
    CaptionLine rewrite = TextLine(2, 2, "rows get rewritten.", green);
    rewrite.clearRowFirst = true;
    s.push_back(CaptionEvent::PaintOn(18.5, {rewrite}));
    s.push_back(CaptionEvent::PopOn(20.5, {TextLine(13, 3, "This demo repeats every 24 s.")}));
    s.push_back(CaptionEvent::Erase(23.4));
    s.push_back(CaptionEvent::ClearBuffer(23.6));
    return s;
  }());
  return *script;
}

const std::vector<CaptionPair>& DemoCaptionStream(double fps) {
  // Streams stay allocated so that references handed out stay valid, also
  // to a card still streaming while the process exits.
  static auto* mutex = new std::mutex;
  // Keyed by the exact fps value; the vectors live behind unique_ptr so references stay valid as
  // the map grows.
  static auto* streams = new std::map<double, std::unique_ptr<std::vector<CaptionPair>>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*streams)[fps];
  if (!slot) {
    slot = std::make_unique<std::vector<CaptionPair>>(
        Cea608Encoder(fps).Encode(DemoCaptionScript(), kDemoLoopSeconds));
  }
  return *slot;
}

}  // namespace platform::media::line21
