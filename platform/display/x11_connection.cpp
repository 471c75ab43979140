#include "platform/display/x11_connection.h"

#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/display/desktop.h"

namespace platform::display::x11 {
namespace {

// Covers the registry and the installed/previous handler pair. Recursive,
// because XCloseDisplay runs under it and may report late errors to the
// handler on the same thread.
// Never destroyed: a library may close its connections during the process's
// exit, after function-local statics are gone.
std::recursive_mutex& RegistryMutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::map<Display*, Connection*>& Registry() {
  static auto* r = new std::map<Display*, Connection*>;
  return *r;
}
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previousIo = nullptr;
bool g_installed = false;

int OnError(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(display);
    if (it != Registry().end()) {
      it->second->RecordError(event->error_code, event->resourceid);
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

// Xlib's default I/O error handler exits; for our connections, report and
// return so that the exit handler below can keep the process alive.
int OnIoError(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(display);
    if (it != Registry().end()) {
      it->second->MarkDead();
      return 0;
    }
    previous = g_previousIo;
  }
  return previous ? previous(display) : 0;
}

#if ZORV_HAVE_IO_ERROR_EXIT_HANDLER
void OnIoErrorExit(Display*, void* data) { static_cast<Connection*>(data)->MarkDead(); }
#endif

void EnsureThreads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

}  // namespace

std::unique_ptr<Connection> Connection::Open() {
  if (NoDisplayOverride()) return nullptr;
  // Without a display name Xlib opens nothing: it is not even loaded then.
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  EnsureThreads();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<Connection> connection(new Connection(display));
  std::lock_guard lock(RegistryMutex());
  if (Registry().empty() && !g_installed) {
    g_previous = XSetErrorHandler(OnError);
    g_previousIo = XSetIOErrorHandler(OnIoError);
    g_installed = true;
  }
  Registry()[display] = connection.get();
#if ZORV_HAVE_IO_ERROR_EXIT_HANDLER
  XSetIOErrorExitHandler(display, OnIoErrorExit, connection.get());
#endif
  return connection;
}

// Connections the server dropped. Xlib cannot close them safely (closing
// blocks on the broken connection's internal state), so their small client
// structures stay parked here for the life of the process.
std::vector<void*>& Parked() {
  static auto* parked = new std::vector<void*>;  // never destroyed: stays reachable
  return *parked;
}

void Connection::Park(void* memory) {
  std::lock_guard lock(RegistryMutex());
  Parked().push_back(memory);
}

Connection::~Connection() {
  std::lock_guard lock(RegistryMutex());
  if (m_dead.load()) {
    close(ConnectionNumber(m_display));
    Parked().push_back(m_display);
  } else {
    XCloseDisplay(m_display);
  }
  Registry().erase(m_display);
  if (Registry().empty() && g_installed) {
    // Restore the previous handler only if ours is still the current one.
    XErrorHandler current = XSetErrorHandler(g_previous);
    if (current != OnError) XSetErrorHandler(current);
    XIOErrorHandler currentIo = XSetIOErrorHandler(g_previousIo);
    if (currentIo != OnIoError) XSetIOErrorHandler(currentIo);
    g_installed = false;
    g_previous = nullptr;
    g_previousIo = nullptr;
  }
}

void Connection::ClearError() {
  m_errorCode.store(0);
  m_errorResource.store(0);
}

void Connection::RecordError(int code, unsigned long resource) {
  int none = 0;
  if (m_errorCode.compare_exchange_strong(none, code)) m_errorResource.store(resource);
}

int Connection::Sync() {
  if (!m_dead.load()) XSync(m_display, False);
  return m_errorCode.load();
}

PixelFormat DefaultFormat(Display* display) {
  PixelFormat f;
  int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  f.depth = DefaultDepth(display, screen);
  f.redMask = visual->red_mask;
  f.greenMask = visual->green_mask;
  f.blueMask = visual->blue_mask;
  f.trueColor = visual->c_class == TrueColor || visual->c_class == DirectColor;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == f.depth) f.bitsPerPixel = formats[i].bits_per_pixel;
    XFree(formats);
  }
  return f;
}

}  // namespace platform::display::x11
