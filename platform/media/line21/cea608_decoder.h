// Caption decoder for one data channel of one field: byte pairs in, a 15-row
// by 32-column screen of cells out. Data channel 1 of field 1 is CC1, its
// channel 2 CC2; field 2 carries CC3 and CC4 the same way, between extended
// data service packets, which are skipped. Pure state machine; the caller
// feeds one pair per frame of its field and redraws when the displayed memory
// changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/line21/cea608.h"

namespace platform::media::line21 {

inline constexpr int kCaptionRows = 15;
inline constexpr int kCaptionColumns = 32;

struct CaptionCell {
  char32_t ch = 0;  // 0: empty
  CaptionStyle style;
  bool opaque = false;  // drawn with a box behind it (false for empty and transparent space)
  friend bool operator==(const CaptionCell&, const CaptionCell&) = default;
};

struct CaptionScreen {
  std::array<std::array<CaptionCell, kCaptionColumns>, kCaptionRows> cells{};

  // Row 0..14 as UTF-8, empty cells as spaces, trailing spaces cut.
  std::string RowText(int row) const;
  // The non-blank rows from top to bottom, each trimmed at both ends.
  std::vector<std::string> Lines() const;
  bool Empty() const;
  void Clear() { cells = {}; }
  friend bool operator==(const CaptionScreen&, const CaptionScreen&) = default;
};

enum class CaptionMode : uint8_t { None, PopOn, RollUp, PaintOn, Text };

class Cea608Decoder {
 public:
  // channel: the data channel of the field fed in, 1 or 2.
  explicit Cea608Decoder(int channel = 1) : m_dataChannel(channel == 2 ? 2 : 1) {}

  // Decodes one pair; true when the displayed memory changed.
  bool Decode(CaptionPair pair);
  bool Decode(uint8_t b1, uint8_t b2) { return Decode(CaptionPair{b1, b2}); }

  const CaptionScreen& Displayed() const { return m_displayed; }
  const CaptionScreen& NonDisplayed() const { return m_nonDisplayed; }
  CaptionMode Mode() const { return m_mode; }
  int CursorRow() const { return m_row; }
  int CursorColumn() const { return m_column; }

  // Set by any change of the displayed memory since the last ClearChanged.
  bool Changed() const { return m_changed; }
  void ClearChanged() { m_changed = false; }

  // Back to power-on state: both memories empty, no mode (same channel).
  void Reset();
  int DataChannel() const { return m_dataChannel; }

 private:
  void HandleControl(uint8_t c1, uint8_t c2);
  void HandleMisc(Misc code);
  void HandlePreamble(uint8_t c1, uint8_t c2);
  void HandleMidRow(uint8_t c2);
  void PutChar(char32_t ch, bool opaque = true);
  void Backspace();
  void CarriageReturn();
  void MoveRollUpWindow(int newBaseRow);
  void EnterRollUp(int rows);
  CaptionScreen& Target();

  int m_dataChannel = 1;
  CaptionScreen m_displayed;
  CaptionScreen m_nonDisplayed;
  CaptionMode m_mode = CaptionMode::None;
  int m_rollRows = 2;
  int m_row = kCaptionRows - 1;  // cursor; in roll-up also the base row
  int m_column = 0;
  CaptionStyle m_style;
  // Channel of the last control code; characters for the other channel are skipped.
  int m_channel = 1;
  // Inside an extended data service packet (field 2): its bytes are no text.
  bool m_inXds = false;
  // The last pair if it was a control code that was acted on, to skip its repeat.
  bool m_haveLastControl = false;
  CaptionPair m_lastControl;
  bool m_changed = false;
};

}  // namespace platform::media::line21
