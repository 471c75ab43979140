/*
 * Runs window tests against a private X server. XvfbSession starts Xvfb with posix_spawnp, reads
 * the display number the server writes to a pipe, and points DISPLAY at it until the session's
 * destructor restores the old value. OwnerWindow and Screenshot each open their own connection
 * with XOpenDisplay(nullptr), which reads DISPLAY, so a session must exist before either is built.
 * PixelFor and Component convert between 0xRRGGBB and the visual's channel masks. RgbImage reads
 * and writes binary PPM, which ImportScreenshot uses to load what ImageMagick's import captured;
 * RunTool, Shell, WaitUntil and MakeTempDir are standalone helpers.
 */
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

// Passed to posix_spawnp so that children inherit this process's environment, including the
// DISPLAY a live session has set.
extern char** environ;

namespace zorv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so poll never receives a negative, infinite timeout; the cast truncates, so 0.9 ms
// left counts as 0 and ends the wait.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A component under `mask`, widened to 8 bits by repeating its high bits.
uint8_t Component(unsigned long pixel, unsigned long mask) {
  // A visual without this channel reads as 0.
  if (!mask) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  unsigned long v = (pixel & mask) >> shift;
  // Masks of 8 bits or more keep their top 8 bits.
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  unsigned long out = 0;
  // Narrow values are repeated until at least 8 bits are filled, then the top 8 are kept. For a
  // 5-bit mask and v = 0x1F: out becomes 0x3FF over two passes, total = 10, and 0x3FF >> 2 = 0xFF,
  // so full intensity stays 255; v = 0x10 gives 0x84.
  for (int filled = 0; filled < 8; filled += bits) out = (out << bits) | v;
  int total = ((8 + bits - 1) / bits) * bits;
  return static_cast<uint8_t>(out >> (total - 8));
}

// The inverse of Component: each 8-bit channel keeps its top `bits` bits, or is shifted left for
// wider masks, and is moved under its mask. For 0xFF8040 on a 5-6-5 visual: red 31 << 11 = 0xF800,
// green 32 << 5 = 0x400, blue 8, so the pixel is 0xFC08.
unsigned long PixelFor(Visual* visual, uint32_t rgb) {
  auto place = [](uint32_t c8, unsigned long mask) -> unsigned long {
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    int bits = std::popcount(mask);
    unsigned long v = bits <= 8 ? (c8 >> (8 - bits)) : (static_cast<unsigned long>(c8) << (bits - 8));
    return (v << shift) & mask;
  };
  return place((rgb >> 16) & 0xFF, visual->red_mask) | place((rgb >> 8) & 0xFF, visual->green_mask) |
         place(rgb & 0xFF, visual->blue_mask);
}

}  // namespace

// Writes rgb exactly as held after the header, so rgb must hold width * height * 3 bytes to make a
// valid file. A failed open turns the writes into no-ops, and false is returned.
bool RgbImage::SavePpm(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}

std::optional<RgbImage> RgbImage::LoadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Skips whitespace and '#' comments up to the end of their line, and returns the next
  // whitespace-delimited word. It consumes exactly one whitespace character after that word, which
  // leaves the stream at the first pixel byte after maxval. It returns an empty string at end of
  // file.
  auto token = [&in]() -> std::string {
    std::string t;
    char c;
    while (in.get(c)) {
      if (c == '#') {
        std::string skip;
        std::getline(in, skip);
        continue;
      }
      if (isspace(static_cast<unsigned char>(c))) {
        if (!t.empty()) return t;
        continue;
      }
      t += c;
    }
    return t;
  };
  // Only binary RGB (P6) is read; other PPM and PGM variants are refused.
  if (token() != "P6") return std::nullopt;
  RgbImage image;
  int maxval = 0;
  // stoi throws on an empty or non-numeric word or on overflow; each of these becomes nullopt.
  try {
    image.width = std::stoi(token());
    image.height = std::stoi(token());
    maxval = std::stoi(token());  // the single whitespace after it was consumed
  } catch (...) {
    return std::nullopt;
  }
  // The 32768-pixel cap per side bounds the buffer allocated below.
  if (image.width <= 0 || image.height <= 0 || maxval <= 0 || maxval > 65535 || image.width > 1 << 15 ||
      image.height > 1 << 15)
    return std::nullopt;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  image.rgb.resize(pixels * 3);
  // A maxval below 256 means one byte per sample. Samples are rescaled to 0..255 with rounding;
  // for example maxval 15 and sample 7 give (1785 + 7) / 15 = 119.
  if (maxval < 256) {
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    // Pixel data shorter than the header promises gives nullopt.
    if (!in) return std::nullopt;
    if (maxval != 255)
      for (auto& v : image.rgb) v = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
  } else {
    // Two bytes per sample, high byte first. With maxval 65535, the bytes 0x80 0x00 give 32768,
    // and (32768 * 255 + 32767) / 65535 = 128.
    std::vector<uint8_t> wide(pixels * 6);
    in.read(reinterpret_cast<char*>(wide.data()), static_cast<std::streamsize>(wide.size()));
    if (!in) return std::nullopt;
    for (size_t i = 0; i < pixels * 3; ++i) {
      unsigned v = (unsigned(wide[2 * i]) << 8) | wide[2 * i + 1];
      image.rgb[i] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
    }
  }
  return image;
}

// Compares each channel as an int, so differences are exact absolute values; a tolerance of 0
// means equal.
bool Near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  return true;
}

// --- XvfbSession ---

XvfbSession::XvfbSession(int width, int height, int depth, std::vector<std::string> extraArgs) {
  // O_CLOEXEC keeps both ends out of any other program spawned meanwhile; only the write end is
  // then made inheritable.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    m_error = "pipe failed";
    return;
  }
  // The write end must survive exec in the server.
  fcntl(fds[1], F_SETFD, 0);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::string fd = std::to_string(fds[1]);
  // With -displayfd the server chooses a free display and writes its number, then a newline, to
  // that descriptor. -noreset keeps the server state when the last client disconnects.
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's stdout and stderr go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed at once, so if the server dies, read returns 0
  // and the loop ends instead of waiting out the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    m_error = "cannot start Xvfb";
    return;
  }
  m_pid = pid;
  // The server writes its display number once it listens: within a second
  // on a machine of its own, half a minute or more under emulation (the VM
  // rig) on a busy host.
  std::string number;
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    int left = RemainingMs(deadline);
    // A timeout or a poll error leaves `number` without a newline, which the check below treats as
    // failure.
    if (left == 0 || poll(&p, 1, left) <= 0) break;
    char buffer[32];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The server is stopped, and m_display stays empty, so Ok() is false and the destructor leaves
  // DISPLAY alone.
  if (number.find('\n') == std::string::npos) {
    m_error = "Xvfb did not report a display number";
    Kill();
    return;
  }
  // Keeps the digits before the newline: "12\n" becomes ":12".
  number.erase(number.find('\n'));
  m_display = ":" + number;
  // The previous value is kept for the destructor. An absent DISPLAY stays nullopt, so the
  // destructor unsets the variable rather than setting it empty.
  if (const char* old = getenv("DISPLAY")) m_savedDisplay = old;
  setenv("DISPLAY", m_display.c_str(), 1);
}

// SIGTERM is followed by a blocking waitpid, so the process is reaped. m_pid = -1 makes later
// calls and the destructor no-ops and makes Ok() false.
void XvfbSession::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

XvfbSession::~XvfbSession() {
  Kill();
  // DISPLAY was changed only if the constructor got a display number.
  if (m_display.empty()) return;
  if (m_savedDisplay)
    setenv("DISPLAY", m_savedDisplay->c_str(), 1);
  else
    unsetenv("DISPLAY");
}

// --- OwnerWindow ---

namespace {
// Every queued event is passed to `match`, and the ones it rejects are dropped, so a later wait
// cannot see them. Between drains it polls the connection's socket for at most 50 ms at a time
// until the deadline.
bool WaitForEvent(Display* display, const std::function<bool(const XEvent&)>& match, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (match(e)) return true;
    }
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, std::min(left, 50));
  }
}
}  // namespace


OwnerWindow::OwnerWindow(int x, int y, int width, int height, uint32_t backgroundRgb, const char* title) {
  m_display = XOpenDisplay(nullptr);
  // Without a connection, both m_display and m_window stay null, and Ok() is false.
  if (!m_display) return;
  int screen = DefaultScreen(m_display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = PixelFor(DefaultVisual(m_display, screen), backgroundRgb);
  // StructureNotifyMask is what brings the MapNotify awaited below; KeyPressMask and
  // ButtonPressMask feed WaitForKey and WaitForButton.
  attributes.event_mask = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(m_display, RootWindow(m_display, screen), x, y, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  if (title) XStoreName(m_display, w, title);
  XMapWindow(m_display, w);
  m_window = w;
  // If MapNotify does not arrive within 5 s, the window is destroyed and Ok() turns false. The
  // connection stays open until the destructor.
  if (!WaitForEvent(m_display, [w](const XEvent& e) { return e.type == MapNotify && e.xmap.window == w; }, 5000)) {
    XDestroyWindow(m_display, w);
    m_window = 0;
  }
}

OwnerWindow::~OwnerWindow() {
  if (m_display) XCloseDisplay(m_display);  // destroys the window too
}

// Translates the window's (0,0) into root coordinates; the child window that is reported is
// discarded.
void OwnerWindow::RootOrigin(int* x, int* y) const {
  Window child;
  XTranslateCoordinates(m_display, m_window, DefaultRootWindow(m_display), 0, 0, x, y, &child);
}


// Only key presses reported on the owner window itself count. Index 0 of XLookupKeysym is the
// key's unshifted keysym, so `keysym` should be given in that form.
bool OwnerWindow::WaitForKey(unsigned long keysym, int timeoutMs, unsigned long* subwindow) {
  Window w = m_window;
  return WaitForEvent(m_display,
      [&](const XEvent& e) {
        if (e.type != KeyPress || e.xkey.window != w) return false;
        if (XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) != keysym) return false;
        if (subwindow) *subwindow = e.xkey.subwindow;
        return true;
      },
      timeoutMs);
}

// The button number must match exactly, and the event must be reported on the owner window.
bool OwnerWindow::WaitForButton(unsigned int button, int timeoutMs, unsigned long* subwindow) {
  Window w = m_window;
  return WaitForEvent(m_display,
      [&](const XEvent& e) {
        if (e.type != ButtonPress || e.xbutton.window != w || e.xbutton.button != button) return false;
        if (subwindow) *subwindow = e.xbutton.subwindow;
        return true;
      },
      timeoutMs);
}

// XSync waits until the server has processed the destroy request, so the next check already finds
// the window gone. Clearing m_window makes Ok() false and repeat calls no-ops.
void OwnerWindow::Destroy() {
  if (!m_window) return;
  XDestroyWindow(m_display, m_window);
  XSync(m_display, False);
  m_window = 0;
}

// --- Screenshots and tools ---

std::optional<RgbImage> Screenshot(unsigned long window) {
  // A connection of its own, so a screenshot works with or without an OwnerWindow and sees only
  // what the server has already drawn.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  Window w = window ? window : DefaultRootWindow(d);
  XWindowAttributes attributes;
  std::optional<RgbImage> result;
  if (XGetWindowAttributes(d, w, &attributes)) {
    // Captures the whole window at its current size; a null image gives nullopt.
    XImage* image = XGetImage(d, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image) {
      RgbImage out;
      out.width = attributes.width;
      out.height = attributes.height;
      out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
      Visual* v = attributes.visual;
      for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
          // Each pixel is split with the visual's masks through Component, and rows are stored top
          // row first.
          unsigned long p = XGetPixel(image, x, y);
          uint8_t* o = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
          o[0] = Component(p, v->red_mask), o[1] = Component(p, v->green_mask), o[2] = Component(p, v->blue_mask);
        }
      XDestroyImage(image);
      result = std::move(out);
    }
  }
  XCloseDisplay(d);
  return result;
}

std::optional<RgbImage> ImportScreenshot(const std::string& path) {
  // Removing the old file first means a run of import that leaves no file cannot be mistaken for a
  // fresh capture.
  unlink(path.c_str());
  // "-depth 8" asks for one byte per sample, although LoadPpm also accepts 16-bit files.
  if (RunTool({"/usr/bin/import", "-window", "root", "-depth", "8", path}) != 0) return std::nullopt;
  return RgbImage::LoadPpm(path);
}

// The command runs through /bin/sh. A popen failure returns an empty string, the same as a command
// that prints nothing, and the exit status from pclose is not reported.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The strings are copied because argv needs mutable char*. No file actions are given, so the tool
// writes to this process's stdout and stderr.
int RunTool(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal, like a waitpid failure, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The condition is checked before the deadline, so it runs at least once even with a timeout of 0.
// Between checks there is a 10 ms sleep.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MakeTempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR also falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // Returns an empty string if mkdtemp fails. Nothing here removes the directory later.
  if (!mkdtemp(buffer.data())) return {};
  return buffer.data();
}

}  // namespace zorv::test
