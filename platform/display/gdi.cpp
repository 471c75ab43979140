/*
 * Implements the drawing and window calls on top of DrawingContext and X11. StretchDIBits decodes
 * the DIB through DibReader and maps each destination column and row to a source pixel by centre
 * sampling. It clips the mapping to the bitmap and builds one XRGB buffer covering only the
 * visible band, which goes to the context in a single Blit. FindWindowA and GetWindow open a fresh
 * X connection per call and walk the window tree. They clear and check the connection's error code
 * around each request, because a window may vanish mid-search.
 */
#include "platform/display/gdi.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/x11_connection.h"

using platform::display::x11::Connection;

int SetBkMode(HDC dc, int mode) {
  // A null context or a mode other than TRANSPARENT or OPAQUE returns 0 and leaves the context's
  // mode unchanged.
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  int previous = dc->BackgroundMode();
  dc->SetBackgroundMode(mode);
  return previous;
}

namespace {

// Caps each bitmap side and each signed extent at 65536 pixels.
constexpr int kMaxDibSide = 1 << 16;

// One colour channel of a bit-field pixel, widened to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Channel(uint32_t m = 0) : mask(m) {
    if (m) {
      // The mask is reduced to a right-aligned field: mask 0x03E0 gives shift 5 and max 31.
      shift = std::countr_zero(m);
      max = m >> shift;
    }
  }
  uint32_t Get(uint32_t v) const {
    if (!max) return 0;
    uint32_t c = (v & mask) >> shift;
    // Rounds to the nearest 8-bit value: a field of 31 becomes 255, and 16 of 31 becomes (4080 +
    // 15) / 31 = 132.
    return (c * 255 + max / 2) / max;
  }
};

// Decodes stored rows of a DIB into XRGB words.
class DibReader {
 public:
  bool Open(const BITMAPINFO* info, const void* bits) {
    const BITMAPINFOHEADER& h = info->bmiHeader;
    // biSize may exceed 40 for the larger header versions; the colour table is read from just
    // after biSize bytes.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biWidth > kMaxDibSide || h.biHeight == 0 ||
        h.biHeight < -kMaxDibSide || h.biHeight > kMaxDibSide)
      return false;
    m_width = h.biWidth;
    // A negative height marks a top-down bitmap and is stored here as a positive row count.
    m_height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    m_bottomUp = h.biHeight > 0;
    m_bitCount = h.biBitCount;
    m_bits = static_cast<const uint8_t*>(bits);
    m_stride = DibStride(m_width, m_bitCount);
    const auto* afterHeader = reinterpret_cast<const uint8_t*>(info) + h.biSize;
    switch (m_bitCount) {
      case 1:
      case 4:
      case 8: {
        if (h.biCompression != BI_RGB) return false;
        uint32_t entries = 1u << m_bitCount;
        // A biClrUsed of 0 means a full table, and a larger value is clamped. For example, an
        // 8-bit DIB with biClrUsed 16 fills 16 of 256 entries.
        uint32_t used = h.biClrUsed ? std::min(h.biClrUsed, entries) : entries;
        const auto* quads = reinterpret_cast<const RGBQUAD*>(afterHeader);
        m_palette.assign(entries, 0);  // indices past the table draw black
        for (uint32_t i = 0; i < used; ++i)
          m_palette[i] = (uint32_t(quads[i].rgbRed) << 16) | (uint32_t(quads[i].rgbGreen) << 8) | quads[i].rgbBlue;
        return true;
      }
      case 24:
        return h.biCompression == BI_RGB;
      case 16:
      case 32: {
        uint32_t masks[3];
        if (h.biCompression == BI_RGB) {
          if (m_bitCount == 16) {
            // BI_RGB at 16 bits is 5-5-5; a 5-6-5 image has to use BI_BITFIELDS.
            masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
          } else {
            masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
          }
        } else if (h.biCompression == BI_BITFIELDS) {
          // The masks follow a 40-byte header and sit at the same offset
          // inside the larger headers.
          std::memcpy(masks, reinterpret_cast<const uint8_t*>(info) + sizeof(BITMAPINFOHEADER), sizeof masks);
        } else {
          return false;
        }
        m_red = Channel(masks[0]), m_green = Channel(masks[1]), m_blue = Channel(masks[2]);
        return true;
      }
      default:
        return false;
    }
  }

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  bool BottomUp() const { return m_bottomUp; }

  // Decodes stored row `stored` into `out` (Width() words).
  void ReadRow(int stored, uint32_t* out) const {
    // `stored` counts rows in memory order; row 0 is the first in the buffer for either
    // orientation.
    const uint8_t* p = m_bits + static_cast<ptrdiff_t>(stored) * m_stride;
    switch (m_bitCount) {
      case 1:
        // The most significant bit is the leftmost pixel. For x = 10 that is byte 1, shifted right
        // by 5.
        for (int x = 0; x < m_width; ++x) out[x] = m_palette[(p[x >> 3] >> (7 - (x & 7))) & 1];
        break;
      case 4:
        // The high nibble holds the even (left) pixel.
        for (int x = 0; x < m_width; ++x) out[x] = m_palette[(p[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
        break;
      case 8:
        for (int x = 0; x < m_width; ++x) out[x] = m_palette[p[x]];
        break;
      case 16:
        for (int x = 0; x < m_width; ++x) {
          // The 16-bit word is assembled little-endian before the masks are applied.
          uint32_t v = p[2 * x] | (uint32_t(p[2 * x + 1]) << 8);
          out[x] = (m_red.Get(v) << 16) | (m_green.Get(v) << 8) | m_blue.Get(v);
        }
        break;
      case 24:
        for (int x = 0; x < m_width; ++x)
          out[x] = (uint32_t(p[3 * x + 2]) << 16) | (uint32_t(p[3 * x + 1]) << 8) | p[3 * x];
        break;
      case 32:
        for (int x = 0; x < m_width; ++x) {
          uint32_t v;
          // memcpy tolerates an unaligned row and reads the word in host byte order.
          std::memcpy(&v, p + 4 * x, 4);
          out[x] = (m_red.Get(v) << 16) | (m_green.Get(v) << 8) | m_blue.Get(v);
        }
        break;
    }
  }

 private:
  int m_width = 0, m_height = 0, m_bitCount = 0, m_stride = 0;
  bool m_bottomUp = true;
  const uint8_t* m_bits = nullptr;
  std::vector<uint32_t> m_palette;
  Channel m_red, m_green, m_blue;
};

// Source coordinate of destination pixel i of n, for a source span of m
// (centre sampling, nearest neighbour).
int SampleAt(int i, int n, int m) { return static_cast<int>((int64_t(2 * i + 1) * m) / (int64_t(2) * n)); }

}  // namespace

int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
  // Only DIB_RGB_COLORS colour use and the SRCCOPY raster operation are accepted.
  if (!dc || !bits || !info || usage != DIB_RGB_COLORS || rop != SRCCOPY) return 0;
  if (destWidth == 0 || destHeight == 0 || srcWidth == 0 || srcHeight == 0) return 0;
  // The absolute values are taken in 64 bits, so INT_MIN cannot overflow here.
  if (std::abs(int64_t(destWidth)) > kMaxDibSide || std::abs(int64_t(destHeight)) > kMaxDibSide ||
      std::abs(int64_t(srcWidth)) > kMaxDibSide || std::abs(int64_t(srcHeight)) > kMaxDibSide)
    return 0;
  DibReader dib;
  if (!dib.Open(info, bits)) return 0;

  // Negative extents mirror: a rectangle from x + w to x; opposite signs of
  // source and destination flip the picture.
  bool flipX = false, flipY = false;
  // For example, xDest 50 with destWidth -10 covers columns 40 to 49 and flips. Negative widths on
  // both sides flip twice and cancel out.
  if (destWidth < 0) xDest += destWidth, destWidth = -destWidth, flipX = !flipX;
  if (destHeight < 0) yDest += destHeight, destHeight = -destHeight, flipY = !flipY;
  if (srcWidth < 0) xSrc += srcWidth, srcWidth = -srcWidth, flipX = !flipX;
  if (srcHeight < 0) ySrc += srcHeight, srcHeight = -srcHeight, flipY = !flipY;

  // Source column of each destination column, -1 where it falls outside the
  // bitmap (clipped: not drawn).
  std::vector<int> columns(destWidth);
  int firstCol = -1, lastCol = -1;
  for (int dx = 0; dx < destWidth; ++dx) {
    // With destWidth 4 and srcWidth 2, destination columns 0 to 3 sample source offsets 0, 0, 1,
    // 1.
    int s = SampleAt(flipX ? destWidth - 1 - dx : dx, destWidth, srcWidth);
    int col = xSrc + s;
    columns[dx] = (col >= 0 && col < dib.Width()) ? col : -1;
    if (columns[dx] >= 0) {
      if (firstCol < 0) firstCol = dx;
      lastCol = dx;
    }
  }
  // Stored row of each destination row. A bottom-up DIB counts ySrc from its
  // bottom row, a top-down one from its top row.
  std::vector<int> rows(destHeight);
  int firstRow = -1, lastRow = -1;
  for (int dy = 0; dy < destHeight; ++dy) {
    int s = SampleAt(flipY ? destHeight - 1 - dy : dy, destHeight, srcHeight);  // 0 = top of the source rectangle
    int stored;
    if (dib.BottomUp()) {
      // Example: with ySrc 0 and srcHeight 10, s = 0 gives stored row 9, which is the top row of a
      // 10-row bottom-up DIB.
      int fromBottom = ySrc + srcHeight - 1 - s;
      stored = fromBottom;
    } else {
      stored = ySrc + s;
    }
    rows[dy] = (stored >= 0 && stored < dib.Height()) ? stored : -1;
    if (rows[dy] >= 0) {
      if (firstRow < 0) firstRow = dy;
      lastRow = dy;
    }
  }
  // If nothing falls inside the bitmap, there is no Blit and the result is 0.
  if (firstCol < 0 || firstRow < 0) return 0;

  // Clipping keeps a contiguous band because the mappings are monotonic.
  const int outWidth = lastCol - firstCol + 1;
  const int outHeight = lastRow - firstRow + 1;
  std::vector<uint32_t> out(static_cast<size_t>(outWidth) * outHeight);
  std::vector<uint32_t> line(dib.Width());
  // Holds the stored row currently in `line`, so rows repeated by upscaling are decoded only once.
  int decoded = -1;
  for (int dy = firstRow; dy <= lastRow; ++dy) {
    if (rows[dy] != decoded) {
      dib.ReadRow(rows[dy], line.data());
      decoded = rows[dy];
    }
    uint32_t* o = &out[static_cast<size_t>(dy - firstRow) * outWidth];
    for (int dx = firstCol; dx <= lastCol; ++dx) o[dx - firstCol] = line[columns[dx]];
  }
  // The output starts at the first visible column and row; the stride is outWidth words in bytes.
  dc->Blit(xDest + firstCol, yDest + firstRow, outWidth, outHeight, out.data(), outWidth * 4);
  // The count is of destination rows drawn after clipping, not source rows.
  return outHeight;
}

// --- Window search ---

namespace {

// Each byte is treated as a Latin-1 code point. Bytes at 0x80 and above become two-byte UTF-8, so
// 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(const unsigned char* text, unsigned long length) {
  std::string out;
  for (unsigned long i = 0; i < length; ++i) {
    unsigned char c = text[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A window's title: _NET_WM_NAME (UTF-8) first, then WM_NAME.
std::optional<std::string> TitleOf(Connection& c, Window w, Atom netWmName, Atom utf8String) {
  Display* d = c.Get();
  // A None atom means the name was never interned on this server, so that property is skipped.
  for (Atom property : {netWmName, static_cast<Atom>(XA_WM_NAME)}) {
    if (property == None) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Cleared before each request, so ErrorCode reports only this request.
    c.ClearError();
    // The length is in 32-bit units, so at most 16 KiB of title is read.
    int status = XGetWindowProperty(d, w, property, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after,
                                    &data);
    if (status != Success || c.ErrorCode() != 0) {
      if (data) XFree(data);
      // An error on either property ends the lookup without trying the other one.
      return std::nullopt;  // gone meanwhile
    }
    std::optional<std::string> title;
    // Only 8-bit data is used. UTF8_STRING on _NET_WM_NAME is kept as is, STRING is converted from
    // Latin-1, and any other type is kept as raw bytes.
    if (data && format == 8) {
      if (type == utf8String && property == netWmName)
        title = std::string(reinterpret_cast<char*>(data), count);
      else if (type == XA_STRING)
        title = Latin1ToUtf8(data, count);
      else
        title = std::string(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    // An absent or non-8-bit _NET_WM_NAME falls through to WM_NAME.
    if (title) return title;
  }
  return std::nullopt;
}

std::vector<Window> Children(Connection& c, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  c.ClearError();
  std::vector<Window> out;
  // A failed query or an X error yields an empty list.
  if (XQueryTree(c.Get(), w, &root, &parent, &children, &count) && c.ErrorCode() == 0)
    out.assign(children, children + count);
  if (children) XFree(children);
  return out;
}

std::vector<Window> ClientList(Connection& c, Window root) {
  std::vector<Window> out;
  // Passing True means the atom is not created; None means no client ever set a client list.
  Atom clientList = XInternAtom(c.Get(), "_NET_CLIENT_LIST", True);
  if (clientList == None) return out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  c.ClearError();
  if (XGetWindowProperty(c.Get(), root, clientList, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      c.ErrorCode() == 0 && type == XA_WINDOW && format == 32 && data) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);  // format 32 arrives as longs
    out.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

HWND FindWindowA(const char* /*className*/, const char* windowName) {
  auto c = Connection::Open();
  if (!c) return 0;
  Display* d = c->Get();
  Window root = DefaultRootWindow(d);
  Atom netWmName = XInternAtom(d, "_NET_WM_NAME", True);
  Atom utf8String = XInternAtom(d, "UTF8_STRING", True);

  // Managed clients first (a window manager lists them); then the root's
  // children and, under each, one level of children for window-manager frames.
  std::vector<Window> candidates = ClientList(*c, root);
  for (Window top : Children(*c, root)) {
    candidates.push_back(top);
    for (Window inner : Children(*c, top)) candidates.push_back(inner);
  }
  for (Window w : candidates) {
    // A null title returns the first candidate: the first managed client, otherwise the first
    // child of the root.
    if (!windowName) return w;
    auto title = TitleOf(*c, w, netWmName, utf8String);
    if (title && *title == windowName) return w;
  }
  return 0;
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  // GW_CHILD is the only command handled; a zero window also returns 0.
  if (cmd != GW_CHILD || hwnd == 0) return 0;
  auto c = Connection::Open();
  if (!c) return 0;
  // The HWND value is used directly as the X window id.
  std::vector<Window> children = Children(*c, hwnd);
  // XQueryTree lists bottom to top; the first child is the top of the stack.
  return children.empty() ? 0 : children.back();
}
