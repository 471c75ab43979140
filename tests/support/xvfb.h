// Test support for anything that shows a window: a private Xvfb server, a
// plain owner window, screenshots, and outside tools run against the server.
//
// Typical use (one server per test program, or per test when a different
// depth is needed):
//
//   zorv::test::XvfbSession xvfb(640, 480, 24);     // sets DISPLAY
//   ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
//   zorv::test::OwnerWindow owner(0, 0, 400, 300);  // mapped, MapNotify seen
//   ... hand owner.Id() to the code under test ...
//   auto shot = zorv::test::ImportScreenshot(dir + "/screen.ppm");  // ImageMagick
//   EXPECT_EQ(shot->At(10, 10), (zorv::test::Rgb{255, 0, 0}));
//
// Nothing here uses the machine's own display: the session replaces DISPLAY
// for the whole process while it lives and restores it afterwards. Sessions
// do not nest.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display; this header keeps X11's macros out of tests

namespace zorv::test {

using Rgb = std::array<uint8_t, 3>;

// 8-bit RGB pixels, top row first.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel

  Rgb At(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  // Binary PPM (P6, maxval 255).
  bool SavePpm(const std::string& path) const;
  // Reads binary PPM files as ImageMagick writes them (maxval up to 65535).
  static std::optional<RgbImage> LoadPpm(const std::string& path);
};

// True when every channel of a and b differs by at most `tolerance`.
bool Near(const Rgb& a, const Rgb& b, int tolerance);

// An Xvfb server on a free display number:
//   Xvfb -displayfd <fd> -screen 0 WxHxDEPTH -nolisten tcp -noreset
// DISPLAY points at it while the session lives. `extraArgs` go to the server
// as they stand (for example {"-extension", "MIT-SHM"} to switch shared
// memory off).
class XvfbSession {
 public:
  explicit XvfbSession(int width = 1024, int height = 768, int depth = 24, std::vector<std::string> extraArgs = {});
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool Ok() const { return m_pid > 0 && !m_display.empty(); }
  const std::string& Error() const { return m_error; }
  const std::string& DisplayName() const { return m_display; }  // ":N"
  // Ends the server at once (a vanished server); DISPLAY stays set until the
  // session is destroyed.
  void Kill();

 private:
  pid_t m_pid = -1;
  std::string m_display;
  std::string m_error;
  std::optional<std::string> m_savedDisplay;
};

// A plain top-level X11 window on a connection of its own, like a host
// program's view: solid background (0xRRGGBB), selects key, button,
// exposure and structure events. Mapped at construction; the constructor
// returns after MapNotify.
class OwnerWindow {
 public:
  OwnerWindow(int x, int y, int width, int height, uint32_t backgroundRgb = 0x404040, const char* title = nullptr);
  ~OwnerWindow();
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;

  bool Ok() const { return m_window != 0; }
  unsigned long Id() const { return m_window; }
  // The owner's own connection, for tests that inspect the window tree.
  _XDisplay* Connection() const { return m_display; }
  // Position of the window's origin on the root window.
  void RootOrigin(int* x, int* y) const;
  // Waits for a KeyPress of `keysym` delivered to this window. On success
  // *subwindow (if given) receives the child the key was over (0: none).
  bool WaitForKey(unsigned long keysym, int timeoutMs, unsigned long* subwindow = nullptr);
  bool WaitForButton(unsigned int button, int timeoutMs, unsigned long* subwindow = nullptr);
  // Destroys the X window now (its children go with it).
  void Destroy();

 private:
  _XDisplay* m_display = nullptr;
  unsigned long m_window = 0;
};

// The root window (0) or a window as 8-bit RGB, read with XGetImage over a
// connection of its own. Empty on failure.
std::optional<RgbImage> Screenshot(unsigned long window = 0);

// Outside judge: ImageMagick's `import -window root` grabs the screen into
// `path` (a .ppm name keeps it loadable by RgbImage::LoadPpm), which is read
// back. Empty if the tool failed.
std::optional<RgbImage> ImportScreenshot(const std::string& path);

// Runs a program (argv[0] looked up on PATH) and returns its exit status,
// or -1 if it could not be started or did not exit normally.
int RunTool(const std::vector<std::string>& argv);

// Runs a shell command line and returns what it printed on standard output,
// without trailing newlines and blanks.
std::string Shell(const std::string& command);

// Polls `condition` every few milliseconds until it holds or time runs out.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

// A fresh, empty directory under $TMPDIR (or /tmp) for one test's files.
std::string MakeTempDir(const std::string& prefix);

}  // namespace zorv::test
