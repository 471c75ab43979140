// The caption font: an 8x13 bitmap for every character of the caption
// character sets (printable ASCII, the standard-set accents, the special and
// extended characters), drawn here by hand.
#pragma once

#include <array>
#include <cstdint>

namespace platform::media::line21 {

inline constexpr int kGlyphWidth = 8;
inline constexpr int kGlyphHeight = 13;
// Row 12 is left free for the underline; the baseline is below row 9.
inline constexpr int kUnderlineRow = 12;

// One byte per row, top to bottom; bit 7 is the leftmost pixel.
using GlyphBitmap = std::array<uint8_t, kGlyphHeight>;

// The glyph of `ch`; a hollow box for a character the font does not have,
// blank for a space.
const GlyphBitmap& Glyph(char32_t ch);
bool HasGlyph(char32_t ch);

}  // namespace platform::media::line21
