// Drawing contexts the platform supplies itself: an in-memory XRGB image
// (for tests, and for hosts that paint the image their own way) and an X11
// window. Hosts with their own surface (a Qt painter) derive from
// DrawingContext directly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/display/gdi.h"

namespace platform::display {

// A width x height image of 0x00RRGGBB pixels, top row first. Blits are
// clipped to the image.
class MemoryContext : public DrawingContext {
 public:
  MemoryContext(int width, int height, uint32_t fill = 0);
  void Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) override;

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  uint32_t Pixel(int x, int y) const { return m_pixels[static_cast<size_t>(y) * m_width + x]; }
  const std::vector<uint32_t>& Pixels() const { return m_pixels; }

 private:
  int m_width;
  int m_height;
  std::vector<uint32_t> m_pixels;
};

// Draws into an existing X11 window through a connection of its own. A
// window that does not exist (or vanishes) turns every Blit into nothing.
// One thread at a time.
class X11WindowContext : public DrawingContext {
 public:
  explicit X11WindowContext(HWND window);
  ~X11WindowContext() override;
  X11WindowContext(const X11WindowContext&) = delete;
  X11WindowContext& operator=(const X11WindowContext&) = delete;

  // False without a display, or once the window is known to be gone.
  bool IsValid() const;
  void Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) override;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace platform::display
