// Line-21 caption bytes: the byte pair carried once per video frame in field
// 1, its odd parity, the character sets and the control-code values that the
// encoder, the decoder and the raw-waveform slicer share.
//
// Data flow: Cea608Encoder turns a caption script into a CaptionPair per frame
// (the virtual card's VBI pin, or EncodeRawLine21 for a waveform);
// DecodeRawLine21 slices a sampled line back into a pair; Cea608Decoder turns
// pairs into a 15x32 screen of cells; CaptionRenderer draws that screen into
// an ARGB image and BlendOver lays it over a BGR24 frame. CaptionOverlay ties
// decoder and renderer together for a filter that gets one pair per frame.
// Everything here is value code for one thread at a time, except
// DemoCaptionStream, which any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace platform::media::line21 {

// One pair as transmitted: each byte carries 7 data bits and an odd-parity bit 7.
struct CaptionPair {
  uint8_t b1 = 0x80;
  uint8_t b2 = 0x80;
  friend bool operator==(const CaptionPair&, const CaptionPair&) = default;
};

// The padding pair: two zero characters with parity.
inline constexpr CaptionPair kNullPair{0x80, 0x80};

constexpr bool HasOddParity(uint8_t b) {
  int ones = 0;
  for (int i = 0; i < 8; ++i) ones += (b >> i) & 1;
  return (ones & 1) == 1;
}

// Sets bit 7 so that the byte has an odd number of one bits.
constexpr uint8_t AddOddParity(uint8_t b7) {
  const uint8_t v = b7 & 0x7F;
  return HasOddParity(v) ? v : static_cast<uint8_t>(v | 0x80);
}

// A pair of 7-bit values with parity added to both bytes.
constexpr CaptionPair MakePair(uint8_t b1, uint8_t b2) {
  return CaptionPair{AddOddParity(b1), AddOddParity(b2)};
}

// Second byte of a miscellaneous control code (first byte 0x14 on data
// channel 1, 0x1C on channel 2).
enum class Misc : uint8_t {
  RCL = 0x20,  // resume caption loading (pop-on)
  BS = 0x21,   // backspace
  AOF = 0x22,  // reserved
  AON = 0x23,  // reserved
  DER = 0x24,  // delete to end of row
  RU2 = 0x25,  // roll-up, 2 rows
  RU3 = 0x26,
  RU4 = 0x27,
  FON = 0x28,  // flash on
  RDC = 0x29,  // resume direct captioning (paint-on)
  TR = 0x2A,   // text restart
  RTD = 0x2B,  // resume text display
  EDM = 0x2C,  // erase displayed memory
  CR = 0x2D,   // carriage return
  ENM = 0x2E,  // erase non-displayed memory
  EOC = 0x2F,  // end of caption: swap memories
};
inline constexpr uint8_t kMiscFirstByte = 0x14;
// Tab offsets 1 to 3: first byte 0x17, second 0x21 to 0x23.
inline constexpr uint8_t kTabFirstByte = 0x17;

enum class CaptionColour : uint8_t { White, Green, Blue, Cyan, Red, Yellow, Magenta };

// The text attributes that a preamble address code or a mid-row code sets.
struct CaptionStyle {
  CaptionColour colour = CaptionColour::White;
  bool underline = false;
  bool italic = false;
  friend bool operator==(const CaptionStyle&, const CaptionStyle&) = default;
};

// Unicode of a standard character (0x20..0x7F, parity stripped). The set is
// ASCII except for ten positions (0x2A is a-acute, 0x7F a solid block, ...).
char32_t StandardChar(uint8_t c);
// Unicode of a special character: first byte 0x11, second 0x30..0x3F.
char32_t SpecialChar(uint8_t b2);
// Unicode of an extended character: first byte 0x12 or 0x13, second 0x20..0x3F.
char32_t ExtendedChar(uint8_t b1, uint8_t b2);

// How one Unicode character is sent on channel 1.
struct CharCode {
  enum class Kind : uint8_t { Standard, Special, Extended } kind = Kind::Standard;
  uint8_t b1 = 0;        // standard: the character; else the pair's first byte
  uint8_t b2 = 0;        // special and extended: the pair's second byte
  uint8_t fallback = 0;  // extended: the standard character sent before it
};
// Nothing for a character outside the caption character sets.
std::optional<CharCode> EncodeChar(char32_t ch);

// The character that a parity error in a printable byte shows as.
inline constexpr char32_t kSolidBlock = U'\u2588';

// Script texts and screen rows are UTF-8, through the platform's one codec.
using platform::com::DecodeUtf8;
using platform::com::EncodeUtf8;

}  // namespace platform::media::line21
