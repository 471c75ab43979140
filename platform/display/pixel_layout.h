// How the pixels of a frame handed to the display lie in memory.
#pragma once

namespace platform::display {

enum class PixelLayout {
  BGR24,   // 3 bytes: blue, green, red
  BGRX32,  // 4 bytes: blue, green, red, unused
  RGB555,  // 16-bit little-endian 0RRRRRGGGGGBBBBB
  RGB565,  // 16-bit little-endian RRRRRGGGGGGBBBBB
};

}  // namespace platform::display
