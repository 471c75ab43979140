/*
 * Two drawing targets take rectangles of XRGB pixels: an in-memory buffer that copies the clipped
 * part of each rectangle, and an X11 window that converts each rectangle to its visual's pixel
 * format and puts it on screen. The window context counts as valid only once construction finds a
 * drawable window with a TrueColor or DirectColor visual and a working GC. A later BadWindow or
 * BadDrawable error, or a dead connection, makes it invalid, and every Blit after that returns at
 * once.
 */
#include "platform/display/contexts.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "platform/display/pixel_convert.h"
#include "platform/display/x11_connection.h"

// XRGB words are read as bytes B, G, R, X below.
static_assert(std::endian::native == std::endian::little, "XRGB byte order assumes a little-endian host");

namespace platform::display {

// Negative sizes become 0, so an empty context holds no pixels and every Blit onto it is clipped
// away.
MemoryContext::MemoryContext(int width, int height, uint32_t fill)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)),
      m_pixels(static_cast<size_t>(m_width) * m_height, fill) {}

void MemoryContext::Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) {
  if (!xrgb || width <= 0 || height <= 0) return;
  // The rectangle is clipped to the buffer: x = -3 and width 10 on a 5-wide buffer copy columns 0
  // to 4, read from source column 3 onward.
  const int x0 = std::max(x, 0), x1 = std::min(x + width, m_width);
  const int y0 = std::max(y, 0), y1 = std::min(y + height, m_height);
  if (x0 >= x1 || y0 >= y1) return;
  const auto* base = reinterpret_cast<const uint8_t*>(xrgb);
  for (int row = y0; row < y1; ++row) {
    const uint8_t* src = base + static_cast<ptrdiff_t>(row - y) * strideBytes + static_cast<ptrdiff_t>(x0 - x) * 4;
    std::memcpy(&m_pixels[static_cast<size_t>(row) * m_width + x0], src, static_cast<size_t>(x1 - x0) * 4);
  }
}

struct X11WindowContext::State {
  std::unique_ptr<x11::Connection> connection;
  Window window = 0;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  bool valid = false;
  detail::PixelPacker packer;
};

X11WindowContext::X11WindowContext(HWND window) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.connection = x11::Connection::Open();
  // With no connection or window, the state stays invalid and the destructor has no GC to free.
  if (!s.connection || window == 0) return;
  Display* d = s.connection->Get();
  // Errors are cleared first, so ErrorCode reports only a failure of this query, such as a window
  // that no longer exists.
  s.connection->ClearError();
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, window, &attributes) || s.connection->ErrorCode() != 0) return;
  if (attributes.c_class != InputOutput) return;
  s.window = window;
  s.visual = attributes.visual;
  s.depth = attributes.depth;
  if (s.visual->c_class != TrueColor && s.visual->c_class != DirectColor) return;
  s.gc = XCreateGC(d, window, 0, nullptr);
  // Sync flushes the GC request and returns any error it raised.
  if (s.connection->Sync() != 0) return;
  s.valid = true;
}

X11WindowContext::~X11WindowContext() {
  State& s = *m_state;
  if (!s.connection || !s.gc) return;
  // On a dead connection, the GC is handed to Park instead of being freed on it.
  if (s.connection->IsDead()) {
    s.connection->Park(s.gc);
  } else {
    XFreeGC(s.connection->Get(), s.gc);
    s.connection->Sync();
  }
}

bool X11WindowContext::IsValid() const { return m_state->valid && !m_state->connection->IsDead(); }

void X11WindowContext::Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) {
  State& s = *m_state;
  if (!IsValid() || !xrgb || width <= 0 || height <= 0 || width > 32767 || height > 32767) return;
  Display* d = s.connection->Get();
  XImage* image = XCreateImage(d, s.visual, s.depth, ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!image) return;
  // XCreateImage was given no data, so the buffer is allocated here with the row pitch it
  // computed; XDestroyImage frees it along with the image.
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * height));
  if (!image->data) {
    XDestroyImage(image);
    return;
  }
  detail::TargetFormat target;
  target.bitsPerPixel = image->bits_per_pixel;
  target.redMask = static_cast<uint32_t>(s.visual->red_mask);
  target.greenMask = static_cast<uint32_t>(s.visual->green_mask);
  target.blueMask = static_cast<uint32_t>(s.visual->blue_mask);
  // At depth 32, the bits outside the three masks go to fixedBits: for example, 0xFF000000 for
  // masks 0xFF0000, 0xFF00 and 0xFF.
  if (s.depth == 32) target.fixedBits = ~(target.redMask | target.greenMask | target.blueMask);
  target.swapBytes = image->byte_order == MSBFirst;
  // If the packer cannot handle the format, nothing is drawn, but the image is still destroyed.
  if (s.packer.Configure(target)) {
    detail::SourceImage src{reinterpret_cast<const uint8_t*>(xrgb), width, height, strideBytes,
                            PixelLayout::BGRX32, false};
    s.packer.ScaleConvert(src, reinterpret_cast<uint8_t*>(image->data), width, height, image->bytes_per_line);
    s.connection->ClearError();
    XPutImage(d, s.window, s.gc, image, 0, 0, x, y, width, height);
    int code = s.connection->Sync();
    // Only errors that mean the window is gone invalidate the context; other errors leave it
    // drawing.
    if (code == BadWindow || code == BadDrawable || s.connection->IsDead()) s.valid = false;
  }
  XDestroyImage(image);
}

}  // namespace platform::display
