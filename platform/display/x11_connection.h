// One Xlib connection of the display layer, with the error handling every
// user of Xlib inside a host program needs (internal to platform/display).
//
// Xlib's error handler is process-wide, and a host such as Qt installs its
// own. The display layer therefore installs one handler while any of its
// connections is open; that handler records errors of our connections (per
// connection, first error since the last ClearError) and passes every other
// connection's errors to the handler that was there before. The previous
// handler is restored when the last of our connections closes, unless
// someone installed another handler on top in the meantime.
//
// A vanished server must not end the process: each connection gets an I/O
// error exit handler that marks it dead instead of exiting. After that no X
// call may be made on it except closing.
//
// Thread rules: a Connection is used by one thread at a time (its owner
// serialises calls with its own lock); the error fields are atomics because
// the handler writes them from inside Xlib.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>

namespace platform::display::x11 {

class Connection {
 public:
  // Opens the display named by DISPLAY. Null when no display can be opened
  // or the display is disabled for tests (SetNoDisplayOverride).
  static std::unique_ptr<Connection> Open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* Get() const { return m_display; }

  void ClearError();
  // First error recorded since ClearError: its code (0 = none) and resource.
  int ErrorCode() const { return m_errorCode.load(); }
  unsigned long ErrorResource() const { return m_errorResource.load(); }
  // XSync (unless the connection is dead), then ErrorCode().
  int Sync();
  // True once the server connection broke; no X call may follow.
  bool IsDead() const { return m_dead.load(); }

  // Keeps client-side Xlib memory of a dead connection (a GC, say) that
  // cannot be freed without calling into the broken connection.
  void Park(void* memory);

  // Internal: called by the process-wide handlers.
  void RecordError(int code, unsigned long resource);
  void MarkDead() { m_dead.store(true); }

 private:
  explicit Connection(Display* display) : m_display(display) {}
  Display* m_display;
  std::atomic<int> m_errorCode{0};
  std::atomic<unsigned long> m_errorResource{0};
  std::atomic<bool> m_dead{false};
};

// Visual masks and pixel size of a drawable's format.
struct PixelFormat {
  int depth = 0;
  int bitsPerPixel = 0;
  unsigned long redMask = 0, greenMask = 0, blueMask = 0;
  bool trueColor = false;
};
PixelFormat DefaultFormat(Display* display);

}  // namespace platform::display::x11
