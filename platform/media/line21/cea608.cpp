#include "platform/media/line21/cea608.h"

#include <array>
#include <map>

namespace platform::media::line21 {
namespace {

// Standard characters that differ from ASCII.
struct StandardException {
  uint8_t code;
  char32_t ch;
};
constexpr std::array<StandardException, 10> kStandardExceptions{{
    {0x2A, U'\u00E1'},  // a acute
    {0x5C, U'\u00E9'},  // e acute
    {0x5E, U'\u00ED'},  // i acute
    {0x5F, U'\u00F3'},  // o acute
    {0x60, U'\u00FA'},  // u acute
    {0x7B, U'\u00E7'},  // c cedilla
    {0x7C, U'\u00F7'},  // division sign
    {0x7D, U'\u00D1'},  // N tilde
    {0x7E, U'\u00F1'},  // n tilde
    {0x7F, kSolidBlock},
}};

// First byte 0x11, second 0x30..0x3F. 0x39 is the transparent space.
constexpr std::array<char32_t, 16> kSpecial{
    U'\u00AE', U'\u00B0', U'\u00BD', U'\u00BF', U'\u2122', U'\u00A2', U'\u00A3', U'\u266A',
    U'\u00E0', U'\u00A0', U'\u00E8', U'\u00E2', U'\u00EA', U'\u00EE', U'\u00F4', U'\u00FB',
};

// First byte 0x12, second 0x20..0x3F, with the standard character that a
// decoder without the extended set keeps.
struct Extended {
  char32_t ch;
  char fallback;
};
constexpr std::array<Extended, 32> kExtended12{{
    {U'\u00C1', 'A'}, {U'\u00C9', 'E'}, {U'\u00D3', 'O'}, {U'\u00DA', 'U'},
    {U'\u00DC', 'U'}, {U'\u00FC', 'u'}, {U'\u2018', '\''}, {U'\u00A1', '!'},
    {U'*', '\''},     {U'\u2019', '\''}, {U'\u2014', '-'}, {U'\u00A9', 'c'},
    {U'\u2120', 's'}, {U'\u2022', '.'}, {U'\u201C', '"'}, {U'\u201D', '"'},
    {U'\u00C0', 'A'}, {U'\u00C2', 'A'}, {U'\u00C7', 'C'}, {U'\u00C8', 'E'},
    {U'\u00CA', 'E'}, {U'\u00CB', 'E'}, {U'\u00EB', 'e'}, {U'\u00CE', 'I'},
    {U'\u00CF', 'I'}, {U'\u00EF', 'i'}, {U'\u00D4', 'O'}, {U'\u00D9', 'U'},
    {U'\u00F9', 'u'}, {U'\u00DB', 'U'}, {U'\u00AB', '"'}, {U'\u00BB', '"'},
}};
// First byte 0x13, second 0x20..0x3F.
constexpr std::array<Extended, 32> kExtended13{{
    {U'\u00C3', 'A'}, {U'\u00E3', 'a'}, {U'\u00CD', 'I'}, {U'\u00CC', 'I'},
    {U'\u00EC', 'i'}, {U'\u00D2', 'O'}, {U'\u00F2', 'o'}, {U'\u00D5', 'O'},
    {U'\u00F5', 'o'}, {U'{', '('},      {U'}', ')'},      {U'\\', '/'},
    {U'^', '\''},     {U'_', '-'},      {U'|', 'I'},      {U'~', '-'},
    {U'\u00C4', 'A'}, {U'\u00E4', 'a'}, {U'\u00D6', 'O'}, {U'\u00F6', 'o'},
    {U'\u00DF', 's'}, {U'\u00A5', 'Y'}, {U'\u00A4', 'o'}, {U'\u00A6', 'I'},
    {U'\u00C5', 'A'}, {U'\u00E5', 'a'}, {U'\u00D8', 'O'}, {U'\u00F8', 'o'},
    {U'\u250C', '+'}, {U'\u2510', '+'}, {U'\u2514', '+'}, {U'\u2518', '+'},
}};

std::map<char32_t, CharCode> BuildEncodeTable() {
  std::map<char32_t, CharCode> table;
  // Extended first, so that a character with a cheaper form is overwritten.
  for (uint8_t i = 0; i < 32; ++i) {
    table[kExtended12[i].ch] = CharCode{CharCode::Kind::Extended, 0x12, static_cast<uint8_t>(0x20 + i),
                                        static_cast<uint8_t>(kExtended12[i].fallback)};
    table[kExtended13[i].ch] = CharCode{CharCode::Kind::Extended, 0x13, static_cast<uint8_t>(0x20 + i),
                                        static_cast<uint8_t>(kExtended13[i].fallback)};
  }
  for (uint8_t i = 0; i < 16; ++i) {
    table[kSpecial[i]] = CharCode{CharCode::Kind::Special, 0x11, static_cast<uint8_t>(0x30 + i), 0};
  }
  for (uint8_t c = 0x20; c <= 0x7F; ++c) {
    table[StandardChar(c)] = CharCode{CharCode::Kind::Standard, c, 0, 0};
  }
  return table;
}

}  // namespace

char32_t StandardChar(uint8_t c) {
  c &= 0x7F;
  for (const auto& e : kStandardExceptions) {
    if (e.code == c) return e.ch;
  }
  return c;
}

char32_t SpecialChar(uint8_t b2) { return kSpecial[(b2 & 0x7F) & 0x0F]; }

char32_t ExtendedChar(uint8_t b1, uint8_t b2) {
  const auto& table = ((b1 & 0x7F) & 0x01) ? kExtended13 : kExtended12;
  return table[((b2 & 0x7F) - 0x20) & 0x1F].ch;
}

std::optional<CharCode> EncodeChar(char32_t ch) {
  // Never destroyed: a streaming card may encode while the process exits.
  static const auto* table = new std::map<char32_t, CharCode>(BuildEncodeTable());
  auto it = table->find(ch);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::media::line21
