// Drawing onto a host's surface: a device context is whatever the host
// program supplies (a Qt painter, an X11 window, a memory image). The
// platform converts a DIB to 32-bit XRGB, scales it, and hands the result to
// the context; the context only blits.
#pragma once

#include <cstdint>

#include "platform/com/types.h"
#include "platform/display/dib.h"

namespace platform::display {

class DrawingContext {
 public:
  virtual ~DrawingContext() = default;
  // Draws `width` x `height` pixels of 0x00RRGGBB, top row first, at (x, y).
  virtual void Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) = 0;

  // Background mode kept for SetBkMode (TRANSPARENT or OPAQUE); blits ignore it.
  int BackgroundMode() const { return m_backgroundMode; }
  void SetBackgroundMode(int mode) { m_backgroundMode = mode; }

 private:
  int m_backgroundMode = 2;  // OPAQUE
};

}  // namespace platform::display

using HDC = platform::display::DrawingContext*;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
int SetBkMode(HDC dc, int mode);

// Stretches the source rectangle of a DIB (1, 4, 8, 16, 24 or 32 bits; BI_RGB,
// or BI_BITFIELDS for 16 and 32) onto the destination rectangle. Returns the
// number of scan lines drawn, 0 on failure.
int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);

// Top-level window search by exact title (X11: WM_NAME / _NET_WM_NAME). The
// class name is ignored. Returns 0 when no display or no such window.
HWND FindWindowA(const char* className, const char* windowName);

constexpr UINT GW_CHILD = 5;
HWND GetWindow(HWND hwnd, UINT cmd);

// Window style bits the video window understands.
constexpr long WS_CHILD = 0x40000000L;
constexpr long WS_CLIPCHILDREN = 0x02000000L;
constexpr long WS_CLIPSIBLINGS = 0x04000000L;
