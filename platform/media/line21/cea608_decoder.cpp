#include "platform/media/line21/cea608_decoder.h"

#include <algorithm>
#include <utility>

namespace platform::media::line21 {
namespace {

// Row (0-based) of a preamble address code, by the low three bits of its first
// byte; the second byte's bit 5 selects the second row of each pair.
constexpr std::array<int, 8> kPreambleRow{10, 0, 2, 11, 13, 4, 6, 8};

std::string TrimmedRight(std::u32string s) {
  while (!s.empty() && s.back() == U' ') s.pop_back();
  return EncodeUtf8(s);
}

}  // namespace

std::string CaptionScreen::RowText(int row) const {
  std::u32string text;
  for (const CaptionCell& cell : cells[row]) text.push_back(cell.ch == 0 ? U' ' : cell.ch);
  return TrimmedRight(std::move(text));
}

std::vector<std::string> CaptionScreen::Lines() const {
  std::vector<std::string> lines;
  for (int row = 0; row < kCaptionRows; ++row) {
    std::string text = RowText(row);
    const size_t first = text.find_first_not_of(' ');
    if (first != std::string::npos) lines.push_back(text.substr(first));
  }
  return lines;
}

bool CaptionScreen::Empty() const {
  for (const auto& row : cells) {
    for (const CaptionCell& cell : row) {
      if (cell.ch != 0) return false;
    }
  }
  return true;
}

void Cea608Decoder::Reset() { *this = Cea608Decoder{m_dataChannel}; }

bool Cea608Decoder::Decode(CaptionPair pair) {
  // Two zero bytes without parity are what a slicer gives for a line
  // without data: no pair was sent.
  if (pair.b1 == 0 && pair.b2 == 0) pair = kNullPair;
  const CaptionScreen before = m_displayed;
  const uint8_t c1 = pair.b1 & 0x7F;
  const uint8_t c2 = pair.b2 & 0x7F;

  if (c1 >= 0x10 && c1 < 0x20) {
    // A control code is meaningless with a parity error in either byte.
    if (!HasOddParity(pair.b1) || !HasOddParity(pair.b2) || c2 < 0x20) {
      m_haveLastControl = false;
      return false;
    }
    // Control codes are sent twice in consecutive frames; act on the first.
    if (m_haveLastControl && pair == m_lastControl) {
      m_haveLastControl = false;
      return false;
    }
    m_haveLastControl = true;
    m_lastControl = pair;
    m_inXds = false;
    m_channel = (c1 & 0x08) ? 2 : 1;
    // Channel 2 codes are channel 1 codes with bit 3 of the first byte set.
    if (m_channel == m_dataChannel) HandleControl(static_cast<uint8_t>(c1 & ~0x08), c2);
  } else {
    m_haveLastControl = false;
    // 0x01..0x0E start or continue an extended data service packet, 0x0F
    // ends it (its second byte is the checksum); the packet's characters
    // in between are data, not caption text.
    if (c1 != 0 && c1 < 0x10) {
      m_inXds = c1 != 0x0F;
      return false;
    }
    if (m_inXds) return false;
    if (m_channel == m_dataChannel) {
      for (uint8_t b : {pair.b1, pair.b2}) {
        if (!HasOddParity(b)) {
          PutChar(kSolidBlock);
        } else if ((b & 0x7F) >= 0x20) {
          PutChar(StandardChar(b & 0x7F));
        }
      }
    }
  }
  const bool changed = !(before == m_displayed);
  m_changed = m_changed || changed;
  return changed;
}

void Cea608Decoder::HandleControl(uint8_t c1, uint8_t c2) {
  if (c2 >= 0x40) {
    HandlePreamble(c1, c2);
    return;
  }
  switch (c1) {
    case 0x11:
      if (c2 < 0x30) {
        HandleMidRow(c2);
      } else if (c2 == 0x39) {
        PutChar(U' ', false);  // transparent space
      } else {
        PutChar(SpecialChar(c2));
      }
      break;
    case 0x12:
    case 0x13:
      // An extended character replaces the standard one sent before it.
      if (m_mode != CaptionMode::None && m_mode != CaptionMode::Text && m_column > 0) --m_column;
      PutChar(ExtendedChar(c1, c2));
      break;
    case 0x14:
    case 0x15:
      if (c2 <= 0x2F) HandleMisc(static_cast<Misc>(c2));
      break;
    case 0x17:
      if (c2 >= 0x21 && c2 <= 0x23) m_column = std::min(m_column + (c2 - 0x20), kCaptionColumns - 1);
      break;  // 0x24..0x2F: optional attribute codes, not drawn
    default:
      break;  // 0x10: background attributes, not drawn
  }
}

void Cea608Decoder::HandleMisc(Misc code) {
  switch (code) {
    case Misc::RCL:
      m_mode = CaptionMode::PopOn;
      break;
    case Misc::BS:
      Backspace();
      break;
    case Misc::DER:
      if (m_mode != CaptionMode::None && m_mode != CaptionMode::Text) {
        auto& row = Target().cells[m_row];
        for (int c = std::min(m_column, kCaptionColumns - 1); c < kCaptionColumns; ++c) row[c] = {};
      }
      break;
    case Misc::RU2:
    case Misc::RU3:
    case Misc::RU4:
      EnterRollUp(2 + (static_cast<int>(code) - static_cast<int>(Misc::RU2)));
      break;
    case Misc::RDC:
      m_mode = CaptionMode::PaintOn;
      break;
    case Misc::TR:
    case Misc::RTD:
      m_mode = CaptionMode::Text;
      break;
    case Misc::EDM:
      m_displayed.Clear();
      break;
    case Misc::CR:
      if (m_mode == CaptionMode::RollUp) CarriageReturn();
      break;
    case Misc::ENM:
      m_nonDisplayed.Clear();
      break;
    case Misc::EOC:
      std::swap(m_displayed, m_nonDisplayed);
      m_mode = CaptionMode::PopOn;
      break;
    case Misc::AOF:
    case Misc::AON:
    case Misc::FON:
      break;
  }
}

void Cea608Decoder::HandlePreamble(uint8_t c1, uint8_t c2) {
  if (c1 == 0x10 && (c2 & 0x20)) return;  // no row 12 in this group
  const int row = kPreambleRow[c1 & 0x07] + ((c2 & 0x20) ? 1 : 0);
  const int attr = (c2 & 0x1E) >> 1;
  CaptionStyle style;
  style.underline = (c2 & 0x01) != 0;
  int column = 0;
  if (attr < 7) {
    style.colour = static_cast<CaptionColour>(attr);
  } else if (attr == 7) {
    style.italic = true;
  } else {
    column = (attr - 8) * 4;
  }
  if (m_mode == CaptionMode::RollUp) {
    MoveRollUpWindow(row);
  } else {
    m_row = row;
  }
  m_column = column;
  m_style = style;
}

void Cea608Decoder::HandleMidRow(uint8_t c2) {
  if (m_mode == CaptionMode::None || m_mode == CaptionMode::Text) return;
  const int attr = (c2 & 0x0E) >> 1;
  m_style.underline = (c2 & 0x01) != 0;
  if (attr < 7) {
    m_style.colour = static_cast<CaptionColour>(attr);
    m_style.italic = false;
  } else {
    m_style.italic = true;
  }
  PutChar(U' ');  // a mid-row code takes one column, shown as a space
}

CaptionScreen& Cea608Decoder::Target() {
  return m_mode == CaptionMode::PopOn ? m_nonDisplayed : m_displayed;
}

void Cea608Decoder::PutChar(char32_t ch, bool opaque) {
  if (m_mode == CaptionMode::None || m_mode == CaptionMode::Text) return;
  // Past the last column every character overwrites the last cell.
  const int column = std::min(m_column, kCaptionColumns - 1);
  Target().cells[m_row][column] = CaptionCell{ch, m_style, opaque};
  m_column = std::min(m_column + 1, kCaptionColumns);
}

void Cea608Decoder::Backspace() {
  if (m_mode == CaptionMode::None || m_mode == CaptionMode::Text || m_column == 0) return;
  --m_column;
  Target().cells[m_row][m_column] = {};
}

void Cea608Decoder::EnterRollUp(int rows) {
  if (m_mode != CaptionMode::RollUp) {
    m_displayed.Clear();
    m_nonDisplayed.Clear();
    m_row = kCaptionRows - 1;
    m_column = 0;
    m_style = {};
  }
  m_mode = CaptionMode::RollUp;
  m_rollRows = rows;
  if (m_row < rows - 1) MoveRollUpWindow(rows - 1);
  // A smaller window drops the rows above it.
  for (int r = 0; r < m_row - rows + 1; ++r) m_displayed.cells[r] = {};
}

void Cea608Decoder::MoveRollUpWindow(int newBaseRow) {
  newBaseRow = std::max(newBaseRow, m_rollRows - 1);
  if (newBaseRow == m_row) return;
  CaptionScreen moved;
  for (int i = 0; i < m_rollRows; ++i) {
    const int from = m_row - i;
    if (from >= 0) moved.cells[newBaseRow - i] = m_displayed.cells[from];
  }
  m_displayed = moved;
  m_row = newBaseRow;
}

void Cea608Decoder::CarriageReturn() {
  const int top = m_row - m_rollRows + 1;
  for (int r = top; r < m_row; ++r) m_displayed.cells[r] = m_displayed.cells[r + 1];
  m_displayed.cells[m_row] = {};
  m_column = 0;
  m_style = {};
}

}  // namespace platform::media::line21
