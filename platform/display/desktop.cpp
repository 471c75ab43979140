/*
 * Keeps the test switches as process-wide globals and answers QueryDesktopFormat in a fixed order:
 * the no-display switch first, then the format override, then a fresh X connection that reads the
 * default visual. The override is guarded by a mutex and the no-display flag is atomic, so tests
 * may set them from any thread.
 */
#include "platform/display/desktop.h"

#include <atomic>
#include <mutex>

#include "platform/display/x11_connection.h"

namespace platform::display {
namespace {
std::mutex g_overrideMutex;
std::optional<DesktopFormat> g_formatOverride;  // guarded by g_overrideMutex
std::atomic<bool> g_noDisplay{false};
}  // namespace

void SetDesktopFormatOverride(std::optional<DesktopFormat> format) {
  std::lock_guard lock(g_overrideMutex);
  g_formatOverride = format;
}

void SetNoDisplayOverride(bool noDisplay) { g_noDisplay.store(noDisplay); }
bool NoDisplayOverride() { return g_noDisplay.load(); }

bool XDisplayOpens() { return x11::Connection::Open() != nullptr; }

std::optional<DesktopFormat> QueryDesktopFormat() {
  if (NoDisplayOverride()) return std::nullopt;
  {
    std::lock_guard lock(g_overrideMutex);
    // Returns a copy taken under the lock, so a later override change cannot alter it.
    if (g_formatOverride) return g_formatOverride;
  }
  auto connection = x11::Connection::Open();
  if (!connection) return std::nullopt;
  x11::PixelFormat f = x11::DefaultFormat(connection->Get());
  DesktopFormat d;
  d.depth = f.depth;
  d.bitsPerPixel = f.bitsPerPixel;
  // The visual's masks are narrowed to 32 bits.
  d.redMask = static_cast<uint32_t>(f.redMask);
  d.greenMask = static_cast<uint32_t>(f.greenMask);
  d.blueMask = static_cast<uint32_t>(f.blueMask);
  return d;
}

}  // namespace platform::display
