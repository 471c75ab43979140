#include "platform/display/video_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/display/pixel_convert.h"
#include "platform/display/x11_connection.h"

namespace platform::display {

namespace {
constexpr int kMaxSide = 16384;                 // frames and drawn areas beyond this are refused
constexpr int64_t kMaxDrawnPixels = 64LL << 20;  // 64 Mpixel: larger windows are not drawn
constexpr int kXMaxSide = 32767;                 // the protocol's limit for a window side

// A merger's result: the woven frame's size, rows as wide as its layout needs.
bool SamePicture(const VideoWindow::Frame& merged, const VideoWindow::Frame& woven) {
  return merged.data && merged.width == woven.width && merged.height == woven.height &&
         merged.stride >= merged.width * detail::BytesPerPixel(merged.layout);
}

}  // namespace

class VideoWindow::Impl {
 public:
  explicit Impl(std::unique_ptr<x11::Connection> connection);
  ~Impl();

  void SetOwner(HWND owner);
  void SetStyle(long style) {
    std::lock_guard lock(m_mutex);
    m_style = style;
  }
  void SetVisible(bool visible);
  void SetMessageDrain(HWND drain) {
    std::lock_guard lock(m_mutex);
    m_drain = drain;
  }
  void SetPosition(int left, int top, int width, int height);
  void SetFieldMerger(FieldMerger merger) {
    std::lock_guard lock(m_mutex);
    m_merger = std::move(merger);
  }
  void Present(const Frame& frame);

  HWND Owner() const {
    std::lock_guard lock(m_mutex);
    return m_owner;
  }
  long Style() const {
    std::lock_guard lock(m_mutex);
    return m_style;
  }
  bool IsVisible() const {
    std::lock_guard lock(m_mutex);
    return m_visible;
  }
  HWND MessageDrain() const {
    std::lock_guard lock(m_mutex);
    return m_drain;
  }
  void GetPosition(int* left, int* top, int* width, int* height) const {
    std::lock_guard lock(m_mutex);
    if (left) *left = m_left;
    if (top) *top = m_top;
    if (width) *width = m_width;
    if (height) *height = m_height;
  }
  HWND Handle() const {
    std::lock_guard lock(m_mutex);
    return Usable() ? m_window : 0;
  }
  bool HasDisplay() const { return m_hasDisplay; }

 private:
  struct Image {
    XImage* image = nullptr;  // a shared image points at `shm`: never copy a live Image
    XShmSegmentInfo shm{};
    bool shared = false;
    int width = 0;
    int height = 0;
  };

  // All below: under m_mutex.
  bool Usable() const { return m_connection && !m_connection->IsDead() && m_alive; }
  Display* Dpy() const { return m_connection->Get(); }
  // Round trip; notices our window's destruction from the errors it reports.
  void SyncAndCheck();
  void WindowGone();
  // A new window under `parent` with the current settings; the first at
  // construction, another when the owner took the previous one with it.
  bool CreateWindow(Window parent);
  // Handles what Xlib has queued (and, with QueuedAfterReading, what the
  // socket holds); with `redraw`, redraws once if an exposure ended.
  void DrainEvents(int mode, bool redraw = true);
  void HandleEvent(const XEvent& event);
  void Draw();
  // Keeps `frame` as the last frame: merged into one picture when it is
  // woven and `merge`, else copied as it stands (and merged when drawn).
  void Keep(const Frame& frame, bool merge);
  bool EnsureImage(int width, int height);
  bool CreateSharedImage(int width, int height);
  bool CreatePlainImage(int width, int height);
  void DestroyImage();
  void EventLoop();

  const bool m_hasDisplay;
  mutable std::mutex m_mutex;

  // Settings as the owner's thread last gave them.
  HWND m_owner = 0;
  long m_style = 0;
  bool m_visible = false;
  HWND m_drain = 0;
  int m_left = 0, m_top = 0, m_width = 320, m_height = 240;

  // X state. m_connection is fixed after construction.
  std::unique_ptr<x11::Connection> m_connection;
  Window m_window = 0;
  GC m_gc = nullptr;
  Visual* m_visual = nullptr;
  int m_depth = 0;
  bool m_trueColor = false;
  bool m_alive = false;    // the X window exists
  bool m_mapped = false;   // MapNotify seen, no UnmapNotify since
  bool m_exposed = false;  // an exposure is waiting for a redraw
  bool m_useShm = false;
  Image m_image;
  detail::PixelPacker m_packer;

  // The last frame, rows packed tightly; m_lastFields says it still holds
  // two woven fields, to be merged before it is drawn.
  std::vector<uint8_t> m_last, m_merged;
  detail::SourceImage m_lastFrame;
  Fields m_lastFields = Fields::Progressive;
  bool m_haveFrame = false;
  FieldMerger m_merger;

  // Event thread: woken through m_wakeFd to stop.
  int m_wakeFd = -1;
  bool m_stopping = false;
  std::thread m_thread;
};

VideoWindow::Impl::Impl(std::unique_ptr<x11::Connection> connection)
    : m_hasDisplay(connection != nullptr), m_connection(std::move(connection)) {
  if (!m_connection) return;
  Display* d = Dpy();
  int screen = DefaultScreen(d);
  m_visual = DefaultVisual(d, screen);
  m_depth = DefaultDepth(d, screen);
  m_trueColor = m_visual->c_class == TrueColor || m_visual->c_class == DirectColor;

  m_useShm = XShmQueryExtension(d);
  // No X window yet: the first one is made inside the first owner, so that
  // a window manager never sees a top-level video window.
  m_wakeFd = eventfd(0, EFD_CLOEXEC);
  if (m_wakeFd >= 0) m_thread = std::thread([this] { EventLoop(); });
}

VideoWindow::Impl::~Impl() {
  if (m_thread.joinable()) {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    uint64_t one = 1;
    while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  if (m_wakeFd >= 0) close(m_wakeFd);
  std::lock_guard lock(m_mutex);
  if (!m_connection) return;
  DestroyImage();
  if (!m_connection->IsDead()) {
    m_connection->ClearError();
    if (m_gc) XFreeGC(Dpy(), m_gc);
    if (m_alive) XDestroyWindow(Dpy(), m_window);
    m_connection->Sync();
  } else if (m_gc) {
    m_connection->Park(m_gc);
  }
  m_connection.reset();
}

bool VideoWindow::Impl::CreateWindow(Window parent) {
  Display* d = Dpy();
  int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  attributes.border_pixel = 0;
  attributes.colormap = DefaultColormap(d, screen);
  // Only exposure and structure: input events must propagate to the owner.
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  m_connection->ClearError();
  Window window = XCreateWindow(d, parent, std::clamp(m_left, -kXMaxSide, kXMaxSide),
                                std::clamp(m_top, -kXMaxSide, kXMaxSide), std::clamp(m_width, 1, kXMaxSide),
                                std::clamp(m_height, 1, kXMaxSide), 0, m_depth, InputOutput, m_visual,
                                CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &attributes);
  XStoreName(d, window, "Video Renderer");
  // One GC serves every window of this depth, including later replacements.
  if (!m_gc) m_gc = XCreateGC(d, window, 0, nullptr);
  if (m_visible) XMapWindow(d, window);
  if (m_connection->Sync() != 0 || m_connection->IsDead()) return false;
  m_window = window;
  m_alive = true;
  m_mapped = false;
  m_exposed = false;
  DrainEvents(QueuedAlready);
  return true;
}

void VideoWindow::Impl::SyncAndCheck() {
  int code = m_connection->Sync();
  if ((code == BadWindow || code == BadDrawable) && m_connection->ErrorResource() == m_window) WindowGone();
  if (m_connection->IsDead()) WindowGone();
}

void VideoWindow::Impl::WindowGone() {
  m_alive = false;
  m_mapped = false;
}

void VideoWindow::Impl::SetOwner(HWND owner) {
  std::lock_guard lock(m_mutex);
  m_owner = owner;
  if (!m_connection || m_connection->IsDead()) return;
  Display* d = Dpy();
  if (owner == 0) {
    // Reparented to the root while mapped, the window would be taken over by
    // the window manager as a top-level window of its own: destroy it
    // instead (which unmaps it first). The next owner gets a new one.
    if (m_alive) {
      m_connection->ClearError();
      XDestroyWindow(d, m_window);
      m_connection->Sync();
      WindowGone();
      m_window = 0;
      if (!m_connection->IsDead()) DrainEvents(QueuedAlready, false);
    }
    return;
  }
  // The owner id comes from another program or toolkit: check it under the
  // error trap before using it.
  m_connection->ClearError();
  XWindowAttributes attributes;
  Status ok = XGetWindowAttributes(d, owner, &attributes);
  if (!ok || m_connection->ErrorCode() != 0 || m_connection->IsDead()) {
    if (m_connection->IsDead()) WindowGone();
    return;
  }
  if (!m_alive) {
    // The first owner, or the previous one was destroyed with our window in it.
    CreateWindow(owner);
    return;
  }
  // From one owner straight to another: never through the root.
  m_connection->ClearError();
  XReparentWindow(d, m_window, owner, m_left, m_top);
  SyncAndCheck();
  if (Usable()) DrainEvents(QueuedAlready);
}

void VideoWindow::Impl::SetVisible(bool visible) {
  std::lock_guard lock(m_mutex);
  m_visible = visible;
  if (!Usable()) return;
  m_connection->ClearError();
  if (visible) {
    XMapWindow(Dpy(), m_window);
  } else {
    XUnmapWindow(Dpy(), m_window);
    m_mapped = false;
  }
  SyncAndCheck();
  if (Usable()) DrainEvents(QueuedAlready);
}

void VideoWindow::Impl::SetPosition(int left, int top, int width, int height) {
  std::lock_guard lock(m_mutex);
  m_left = left, m_top = top, m_width = width, m_height = height;
  if (!Usable()) return;
  m_connection->ClearError();
  XMoveResizeWindow(Dpy(), m_window, std::clamp(left, -kXMaxSide, kXMaxSide), std::clamp(top, -kXMaxSide, kXMaxSide),
                    std::clamp(width, 1, kXMaxSide), std::clamp(height, 1, kXMaxSide));
  SyncAndCheck();
  if (Usable()) DrainEvents(QueuedAlready);
}

void VideoWindow::Impl::Present(const Frame& frame) {
  if (!frame.data || frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSide || frame.height > kMaxSide)
    return;
  PixelLayout layout = frame.layout;
  const int rowBytes = frame.width * detail::BytesPerPixel(layout);
  if (frame.stride < rowBytes) return;

  std::lock_guard lock(m_mutex);
  // Kept also while there is no window (no owner yet, or between owners):
  // the next window shows it as soon as it is exposed.
  if (!m_connection || m_connection->IsDead()) return;
  // Map state first, so a frame is never drawn into a window just unmapped.
  DrainEvents(QueuedAlready, false);
  const bool drawNow = Usable() && m_visible && m_mapped;
  Keep(frame, drawNow);
  if (drawNow) Draw();
  if (Usable()) DrainEvents(QueuedAlready);
}

void VideoWindow::Impl::Keep(const Frame& frame, bool merge) {
  Frame merged;
  if (merge && frame.fields != Fields::Progressive && m_merger && m_merger(frame, m_last, &merged) &&
      SamePicture(merged, frame)) {
    // Straight from the lent frame into the kept one: no copy of the woven frame.
    m_lastFrame = {merged.data, merged.width, merged.height, merged.stride, merged.layout, merged.bottomUp};
    m_lastFields = Fields::Progressive;
  } else {
    const int rowBytes = frame.width * detail::BytesPerPixel(frame.layout);
    m_last.resize(static_cast<size_t>(rowBytes) * frame.height);
    for (int y = 0; y < frame.height; ++y)
      std::memcpy(m_last.data() + static_cast<size_t>(y) * rowBytes,
                  frame.data + static_cast<ptrdiff_t>(y) * frame.stride, rowBytes);
    m_lastFrame = {m_last.data(), frame.width, frame.height, rowBytes, frame.layout, frame.bottomUp};
    // A merge that failed is not retried: the frame is drawn as it stands.
    m_lastFields = merge ? Fields::Progressive : frame.fields;
  }
  m_haveFrame = true;
}

void VideoWindow::Impl::DrainEvents(int mode, bool redraw) {
  Display* d = Dpy();
  while (!m_connection->IsDead() && XEventsQueued(d, mode) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    HandleEvent(event);
    mode = QueuedAlready;
  }
  if (m_connection->IsDead()) WindowGone();
  if (redraw && m_exposed && Usable() && m_visible && m_mapped && m_haveFrame) Draw();
}

void VideoWindow::Impl::HandleEvent(const XEvent& event) {
  if (event.xany.window != m_window) return;
  switch (event.type) {
    case Expose:
      if (event.xexpose.count == 0) m_exposed = true;
      break;
    case MapNotify:
      m_mapped = true;
      break;
    case UnmapNotify:
      m_mapped = false;
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window == m_window) WindowGone();
      break;
    default:
      break;
  }
}

void VideoWindow::Impl::Draw() {
  m_exposed = false;
  if (!m_haveFrame || !m_trueColor) return;
  if (m_lastFields != Fields::Progressive) {
    // Kept woven while nobody saw it: merged now, once.
    Frame woven;
    woven.data = m_lastFrame.data;
    woven.width = m_lastFrame.width;
    woven.height = m_lastFrame.height;
    woven.stride = m_lastFrame.stride;
    woven.bottomUp = m_lastFrame.bottomUp;
    woven.fields = m_lastFields;
    woven.layout = m_lastFrame.layout;
    Frame merged;
    m_lastFields = Fields::Progressive;
    if (m_merger && m_merger(woven, m_merged, &merged) && SamePicture(merged, woven)) {
      m_last.swap(m_merged);
      m_lastFrame = {merged.data, merged.width, merged.height, merged.stride, merged.layout,
                     merged.bottomUp};
    }
  }
  const int width = std::clamp(m_width, 1, kXMaxSide);
  const int height = std::clamp(m_height, 1, kXMaxSide);
  if (int64_t(width) * height > kMaxDrawnPixels) return;
  if (!EnsureImage(width, height)) return;
  XImage* image = m_image.image;
  m_packer.ScaleConvert(m_lastFrame, reinterpret_cast<uint8_t*>(image->data), width, height, image->bytes_per_line);
  m_connection->ClearError();
  if (m_image.shared)
    XShmPutImage(Dpy(), m_window, m_gc, image, 0, 0, 0, 0, width, height, False);
  else
    XPutImage(Dpy(), m_window, m_gc, image, 0, 0, 0, 0, width, height);
  // The shared segment is rewritten by the next frame: wait until the server
  // has read it. The round trip also reports errors of this frame.
  int code = m_connection->Sync();
  if (m_connection->IsDead()) {
    WindowGone();
  } else if (code != 0 && (code == BadWindow || code == BadDrawable) && m_connection->ErrorResource() == m_window) {
    WindowGone();
  } else if (code != 0 && m_image.shared) {
      // Shared memory failed after all: draw with plain requests from now on.
    DestroyImage();
    m_useShm = false;
  }
}

bool VideoWindow::Impl::EnsureImage(int width, int height) {
  if (m_image.image && m_image.width == width && m_image.height == height) return true;
  DestroyImage();
  bool made = (m_useShm && CreateSharedImage(width, height)) || CreatePlainImage(width, height);
  if (!made) return false;
  XImage* image = m_image.image;
  detail::TargetFormat target;
  target.bitsPerPixel = image->bits_per_pixel;
  target.redMask = static_cast<uint32_t>(m_visual->red_mask);
  target.greenMask = static_cast<uint32_t>(m_visual->green_mask);
  target.blueMask = static_cast<uint32_t>(m_visual->blue_mask);
  if (m_depth == 32) target.fixedBits = ~(target.redMask | target.greenMask | target.blueMask);  // opaque alpha
  bool hostMsb = std::endian::native == std::endian::big;
  target.swapBytes = (image->byte_order == MSBFirst) != hostMsb;
  if (!m_packer.Configure(target)) {
    DestroyImage();
    return false;
  }
  return true;
}

bool VideoWindow::Impl::CreateSharedImage(int width, int height) {
  Display* d = Dpy();
  // The image keeps a pointer to its segment info: it must live in m_image.
  m_image = {};
  Image& img = m_image;
  img.image = XShmCreateImage(d, m_visual, m_depth, ZPixmap, nullptr, &img.shm, width, height);
  if (!img.image) return false;
  size_t bytes = static_cast<size_t>(img.image->bytes_per_line) * height;
  img.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (img.shm.shmid < 0) {
    XDestroyImage(img.image);
    m_image = {};
    return false;
  }
  img.shm.shmaddr = static_cast<char*>(shmat(img.shm.shmid, nullptr, 0));
  if (img.shm.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(img.shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(img.image);
    m_image = {};
    return false;
  }
  img.image->data = img.shm.shmaddr;
  img.shm.readOnly = False;
  m_connection->ClearError();
  Status attached = XShmAttach(d, &img.shm);
  int code = m_connection->Sync();
  // Once attached (or refused) the segment goes when the last user detaches.
  shmctl(img.shm.shmid, IPC_RMID, nullptr);
  if (!attached || code != 0 || m_connection->IsDead()) {
    shmdt(img.shm.shmaddr);
    img.image->data = nullptr;
    XDestroyImage(img.image);
    m_image = {};
    m_useShm = false;
    return false;
  }
  img.shared = true;
  img.width = width;
  img.height = height;
  return true;
}

bool VideoWindow::Impl::CreatePlainImage(int width, int height) {
  XImage* image = XCreateImage(Dpy(), m_visual, m_depth, ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!image) return false;
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * height));
  if (!image->data) {
    XDestroyImage(image);
    return false;
  }
  m_image = {};
  m_image.image = image;
  m_image.width = width;
  m_image.height = height;
  return true;
}

void VideoWindow::Impl::DestroyImage() {
  if (!m_image.image) return;
  if (m_image.shared) {
    if (!m_connection->IsDead()) {
      XShmDetach(Dpy(), &m_image.shm);
      m_connection->Sync();
    }
    shmdt(m_image.shm.shmaddr);
    m_image.image->data = nullptr;
  }
  XDestroyImage(m_image.image);  // frees a plain image's pixels
  m_image = {};
}

void VideoWindow::Impl::EventLoop() {
  const int xfd = ConnectionNumber(Dpy());
  bool watchX = true;
  for (;;) {
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {xfd, POLLIN, 0}};
    int n = poll(fds, watchX ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      uint64_t value;
      [[maybe_unused]] ssize_t got = read(m_wakeFd, &value, sizeof value);
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    if (watchX && fds[1].revents) {
      std::lock_guard lock(m_mutex);
      if (!m_connection->IsDead()) DrainEvents(QueuedAfterReading);
      // A hung-up socket with the connection still alive would wake us forever.
      if (fds[1].revents & (POLLHUP | POLLERR)) m_connection->MarkDead();
      if (m_connection->IsDead()) {
        WindowGone();
        watchX = false;
      }
    }
  }
}

// --- VideoWindow ---

std::unique_ptr<VideoWindow> VideoWindow::Create() {
  return std::unique_ptr<VideoWindow>(new VideoWindow(std::make_unique<Impl>(x11::Connection::Open())));
}

VideoWindow::VideoWindow(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
VideoWindow::~VideoWindow() = default;

void VideoWindow::SetOwner(HWND owner) { m_impl->SetOwner(owner); }
HWND VideoWindow::Owner() const { return m_impl->Owner(); }
void VideoWindow::SetStyle(long style) { m_impl->SetStyle(style); }
long VideoWindow::Style() const { return m_impl->Style(); }
void VideoWindow::SetVisible(bool visible) { m_impl->SetVisible(visible); }
bool VideoWindow::IsVisible() const { return m_impl->IsVisible(); }
void VideoWindow::SetMessageDrain(HWND drain) { m_impl->SetMessageDrain(drain); }
HWND VideoWindow::MessageDrain() const { return m_impl->MessageDrain(); }
void VideoWindow::SetPosition(int left, int top, int width, int height) {
  m_impl->SetPosition(left, top, width, height);
}
void VideoWindow::GetPosition(int* left, int* top, int* width, int* height) const {
  m_impl->GetPosition(left, top, width, height);
}
HWND VideoWindow::Handle() const { return m_impl->Handle(); }
bool VideoWindow::HasDisplay() const { return m_impl->HasDisplay(); }
void VideoWindow::SetFieldMerger(FieldMerger merger) { m_impl->SetFieldMerger(std::move(merger)); }
void VideoWindow::Present(const Frame& frame) { m_impl->Present(frame); }

}  // namespace platform::display
