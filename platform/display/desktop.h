// The desktop's pixel format as the X server's default visual reports it,
// and the switches tests use to pick a format or to act as if no display
// could be opened. No X11 types here: any layer may include this header.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::display {

struct DesktopFormat {
  int depth = 0;         // significant bits: 15, 16, 24 or 32
  int bitsPerPixel = 0;  // storage per pixel: 16 for depths 15 and 16, else 32
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;

  friend bool operator==(const DesktopFormat&, const DesktopFormat&) = default;
};

// Conventional formats, for tests and overrides.
inline constexpr DesktopFormat kDesktop15{15, 16, 0x7C00, 0x03E0, 0x001F};
inline constexpr DesktopFormat kDesktop16{16, 16, 0xF800, 0x07E0, 0x001F};
inline constexpr DesktopFormat kDesktop24{24, 32, 0xFF0000, 0x00FF00, 0x0000FF};

// The current desktop format: the override when one is set, otherwise read
// from the X server (DISPLAY). Empty without a display.
std::optional<DesktopFormat> QueryDesktopFormat();

// Tests: a fixed desktop format instead of the server's (nullopt clears).
// Takes effect for the pixel-format probe; windows still draw in the
// server's real format.
void SetDesktopFormatOverride(std::optional<DesktopFormat> format);

// Tests: behave as if no display could be opened (no video window, no
// window search, no pixel-format probe), whatever DISPLAY says. This wins
// over a format override.
void SetNoDisplayOverride(bool noDisplay);
bool NoDisplayOverride();

// Whether the X display DISPLAY names can be opened now (false under the
// no-display override).
bool XDisplayOpens();

}  // namespace platform::display
