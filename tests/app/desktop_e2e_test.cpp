// ZorvCap on a desktop: the program under a real window manager started by
// the test on a private Xvfb, optionally with Qt's scaling (QT_SCALE_FACTOR,
// QT_FONT_DPI), driven with xdotool. After every step the X window tree is
// judged: the library's video window is inside the view, never a top-level
// window, and the view is the video's size; a screenshot shows the moving
// picture filling the view.
//
// The window manager and Qt's variables come from the test's environment:
//   ZORV_TEST_WM      openbox | icewm | fvwm (a program on PATH)
//   ZORV_TEST_QT_ENV  "NAME=VALUE" given to the program, or empty
//                     (QT_QPA_PLATFORM=wayland: a desktop asking for Wayland,
//                     with no compositor to answer)
//   ZORV_GUIDE_SHOTS  a folder: screenshots for the user guide go there
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xvfb.h"

// After the test framework: X11's macros clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using zorv::test::RgbImage;

constexpr const char* kVideoWindowName = "Video Renderer";

using zorv::test::Shell;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

off_t FileSize(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Device pixels per described pixel for the Qt variables given.
double ScaleOf(const std::string& qtEnv) {
  double scale = 1.0;
  if (qtEnv.rfind("QT_SCALE_FACTOR=", 0) == 0) scale = std::stod(qtEnv.substr(16));
  if (qtEnv.rfind("QT_FONT_DPI=", 0) == 0) scale = std::stod(qtEnv.substr(12)) / 96.0;
  return scale;
}

// Windows come and go while the tree is walked: their errors are expected.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

std::string WindowName(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

Window ParentOf(Display* d, Window w, std::vector<Window>* children = nullptr) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return 0;
  if (children != nullptr) children->assign(kids, kids + count);
  if (kids) XFree(kids);
  return parent;
}

// Every window of the tree below `w` named `name`.
void FindNamed(Display* d, Window w, const std::string& name, std::vector<Window>* found) {
  std::vector<Window> children;
  ParentOf(d, w, &children);
  for (Window c : children) {
    if (WindowName(d, c) == name) found->push_back(c);
    FindNamed(d, c, name, found);
  }
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;  // on the root window
};

Box GeometryOf(Display* d, Window w) {
  XWindowAttributes a{};
  Box b;
  if (!XGetWindowAttributes(d, w, &a)) return b;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &b.x, &b.y, &child);
  b.width = a.width;
  b.height = a.height;
  return b;
}

// Watches the root window for any window named as the video window that
// becomes a child of the root (created, reparented or mapped there), for as
// long as it lives: a window manager would make a top-level window of it.
class TopLevelWatch {
 public:
  TopLevelWatch() {
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr) return;
    XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
    XSync(m_display, False);
    m_thread = std::thread([this] { Run(); });
  }
  ~TopLevelWatch() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  void Run() {
    const Window root = DefaultRootWindow(m_display);
    while (!m_stop) {
      while (XPending(m_display) > 0) {
        XEvent e;
        XNextEvent(m_display, &e);
        Window w = 0;
        if (e.type == CreateNotify && e.xcreatewindow.parent == root) w = e.xcreatewindow.window;
        if (e.type == ReparentNotify && e.xreparent.parent == root) w = e.xreparent.window;
        if (e.type == MapNotify && ParentOf(m_display, e.xmap.window) == root) w = e.xmap.window;
        if (w == 0) continue;
        // The name may be set just after creation: look twice.
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (WindowName(m_display, w) == kVideoWindowName) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back("window " + std::to_string(w) + " at the root (event " + std::to_string(e.type) + ")");
            break;
          }
          Pause(20);
        }
      }
      Pause(5);
    }
  }

  Display* m_display = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

// Xvfb (from the fixture), the window manager, and the program.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Ok()) << m_xvfb.Error();
    m_wm = Env("ZORV_TEST_WM");
    m_qtEnv = Env("ZORV_TEST_QT_ENV");
    m_scale = ScaleOf(m_qtEnv);
    ASSERT_FALSE(m_wm.empty()) << "ZORV_TEST_WM names the window manager";
    m_dir = zorv::test::MakeTempDir("zorvcap-desktop");
    XSetErrorHandler(IgnoreXErrors);
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(m_display, nullptr) << "cannot open " << m_xvfb.DisplayName();
    StartWindowManager();
    m_watch = std::make_unique<TopLevelWatch>();
    StartProgram();
    m_window = FindWindow("ZorvCap", 30000);
    ASSERT_FALSE(m_window.empty()) << "no window titled ZorvCap";
    // Start-up: PAL's 352 x 288 (no settings file).
    CheckStep("start-up", 352, 288);
    Shot("main-window", m_window);
  }

  void TearDown() override {
    if (m_program > 0) {
      kill(m_program, SIGKILL);
      waitpid(m_program, nullptr, 0);
    }
    m_watch.reset();
    if (m_wmPid > 0) {
      kill(m_wmPid, SIGTERM);
      waitpid(m_wmPid, nullptr, 0);
    }
    if (m_display != nullptr) XCloseDisplay(m_display);
    if (HasFailure() && !m_dir.empty()) {
      std::printf("program's log:\n%s\n%s's log:\n%s\n", Shell("tail -20 '" + m_dir + "/program.log'").c_str(),
                  m_wm.c_str(), Shell("tail -20 '" + m_dir + "/wm.log'").c_str());
    }
    if (!m_dir.empty()) Shell("rm -rf '" + m_dir + "'");
  }

  void StartWindowManager() {
    // The window manager announces itself on the root window
    // (_NET_SUPPORTING_WM_CHECK) once it manages the screen.
    const std::string home = m_dir + "/home";
    Shell("mkdir -p '" + home + "'");
    m_wmPid = fork();
    if (m_wmPid == 0) {
      setenv("HOME", home.c_str(), 1);
      freopen((m_dir + "/wm.log").c_str(), "a", stdout);
      freopen((m_dir + "/wm.log").c_str(), "a", stderr);
      execlp(m_wm.c_str(), m_wm.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const Atom check = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
    const bool up = zorv::test::WaitUntil(
        [&] {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(m_display, DefaultRootWindow(m_display), check, 0, 1, False, AnyPropertyType, &type,
                             &format, &count, &after, &data);
          if (data) XFree(data);
          return count == 1;
        },
        10000);
    ASSERT_TRUE(up) << m_wm << " did not start: " << Shell("cat '" + m_dir + "/wm.log'");
  }

  void StartProgram() {
    setenv("ZORV_DRIVE_C", (m_dir + "/c").c_str(), 1);
    setenv("ZORV_CONFIG_DIR", (m_dir + "/config").c_str(), 1);
    m_program = fork();
    if (m_program == 0) {
      unsetenv("QT_QPA_PLATFORM");  // the program picks xcb itself
      unsetenv("QT_SCALE_FACTOR");
      unsetenv("QT_FONT_DPI");
      const size_t eq = m_qtEnv.find('=');
      if (eq != std::string::npos) setenv(m_qtEnv.substr(0, eq).c_str(), m_qtEnv.substr(eq + 1).c_str(), 1);
      if (AsksForWayland()) setenv("WAYLAND_DISPLAY", "zorv-test-no-compositor", 1);
      freopen((m_dir + "/program.log").c_str(), "a", stderr);
      const std::string binary = Env("ZORV_BINARY_DIR") + "/bin/ZorvCap";
      execl(binary.c_str(), "ZorvCap", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  bool AsksForWayland() const { return m_qtEnv.rfind("QT_QPA_PLATFORM=wayland", 0) == 0; }

  // The main window's client X window.
  Window MainWindow() const { return static_cast<Window>(std::stoul(m_window)); }

  // One look at the tree: "" when everything holds, else what does not.
  std::string Judge(int videoWidth, int videoHeight, Box* view) {
    std::vector<Window> videos;
    FindNamed(m_display, DefaultRootWindow(m_display), kVideoWindowName, &videos);
    if (videos.size() != 1) return std::to_string(videos.size()) + " video windows";
    const Window video = videos[0];
    const Window parent = ParentOf(m_display, video);
    // The view is the video window's parent; it lies inside the main window.
    bool insideMain = false;
    for (Window w = parent; w != 0 && w != DefaultRootWindow(m_display); w = ParentOf(m_display, w))
      if (w == MainWindow()) insideMain = true;
    if (!insideMain) return "the video window is not inside the main window (parent " + std::to_string(parent) + ")";
    const Box v = GeometryOf(m_display, parent);
    const Box picture = GeometryOf(m_display, video);
    *view = v;
    const int wantW = static_cast<int>(std::lround(videoWidth * m_scale));
    const int wantH = static_cast<int>(std::lround(videoHeight * m_scale));
    std::ostringstream out;
    // A scale with fractions may round a side either way by one pixel.
    const int slack = m_scale == std::floor(m_scale) ? 0 : 1;
    if (std::abs(v.width - wantW) > slack || std::abs(v.height - wantH) > slack)
      out << "view " << v.width << "x" << v.height << ", video " << wantW << "x" << wantH << "; ";
    if (picture.x != v.x || picture.y != v.y || picture.width != v.width || picture.height != v.height)
      out << "video window " << picture.width << "x" << picture.height << "+" << picture.x - v.x << "+"
          << picture.y - v.y << " does not cover the view " << v.width << "x" << v.height << "; ";
    return out.str();
  }

  // After a step: the tree holds (waiting for the program to settle), no
  // video window ever reached the root, and the view shows the moving
  // picture right into its corners.
  void CheckStep(const std::string& step, int videoWidth, int videoHeight) {
    SCOPED_TRACE(step);
    Box view;
    std::string problem;
    zorv::test::WaitUntil([&] { return (problem = Judge(videoWidth, videoHeight, &view)).empty(); }, 8000);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(m_watch->Seen(), std::vector<std::string>{}) << "a video window became a top-level window";
    // The frame's top-left corner (title bar, menus) stays on the screen,
    // also under window managers that keep a growing window's centre.
    std::string offScreen;
    zorv::test::WaitUntil([&] { return (offScreen = TopLeftOffScreen()).empty(); }, 3000);
    EXPECT_EQ(offScreen, "");
    if (!problem.empty()) return;
    std::optional<RgbImage> first, second;
    auto moving = [&] {
      first = zorv::test::Screenshot(0);
      Pause(250);
      second = zorv::test::Screenshot(0);
      return first && second && Crop(*first, view) != Crop(*second, view);
    };
    EXPECT_TRUE(zorv::test::WaitUntil(moving, 5000)) << "the picture in the view does not move";
    if (!second) return;
    EXPECT_GE(DistinctColours(Crop(*second, view)), 8u);
    // The test picture's grey ramp ends in white at its bottom right: the
    // picture reaches the view's corner, with no black margin.
    const auto corner = second->At(view.x + view.width - 3, view.y + view.height - 3);
    EXPECT_GE(corner[0] + corner[1] + corner[2], 3 * 200) << "no picture in the view's bottom right corner";
  }

  // "" when the main window's frame starts on the screen, else where it is.
  std::string TopLeftOffScreen() {
    Window frame = MainWindow();
    for (Window up = ParentOf(m_display, frame); up != 0 && up != DefaultRootWindow(m_display);
         up = ParentOf(m_display, up))
      frame = up;
    const Box b = GeometryOf(m_display, frame);
    const Box screen = GeometryOf(m_display, DefaultRootWindow(m_display));
    if (b.x >= 0 && b.y >= 0 && b.x < screen.width && b.y < screen.height) return "";
    return "the frame's top-left corner is at (" + std::to_string(b.x) + "," + std::to_string(b.y) + ")";
  }

  static std::vector<uint8_t> Crop(const RgbImage& image, const Box& b) {
    std::vector<uint8_t> out;
    for (int y = std::max(0, b.y); y < std::min(image.height, b.y + b.height); ++y)
      for (int x = std::max(0, b.x); x < std::min(image.width, b.x + b.width); ++x) {
        auto p = image.At(x, y);
        out.insert(out.end(), p.begin(), p.end());
      }
    return out;
  }
  static size_t DistinctColours(const std::vector<uint8_t>& rgb) {
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return colours.size();
  }

  void Keys(const std::string& keys) {
    Shell("xdotool windowactivate --sync " + m_window + " 2>/dev/null; xdotool key --delay 120 " + keys);
  }
  // The first visible window of that title, polled: xdotool exits on the X
  // error of a window that goes while it searches, which --sync would not
  // retry.
  std::string FindWindow(const std::string& title, int timeoutMs) {
    std::string id;
    zorv::test::WaitUntil(
        [&] {
          id = Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
          return !id.empty();
        },
        timeoutMs);
    return id;
  }
  std::string WaitDialog(const std::string& title) { return FindWindow(title, 8000); }
  bool WaitDialogGone(const std::string& title) {
    return zorv::test::WaitUntil(
        [&] { return Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty(); }, 8000);
  }
  // Keys to a dialog, after it has the focus.
  void DialogKeys(const std::string& dialog, const std::string& keys) {
    Shell("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool windowfocus --sync " + dialog +
          " 2>/dev/null; xdotool key --delay 120 " + keys);
  }

  // A screenshot for the user guide, when asked for (plain scale only): the
  // window with the window manager's frame, and `extra` pixels more to the
  // right and below (an open menu).
  void Shot(const std::string& name, const std::string& window, int extra = 0) {
    const std::string folder = Env("ZORV_GUIDE_SHOTS");
    if (folder.empty() || m_scale != 1.0 || window.empty()) return;
    Pause(400);
    Window frame = static_cast<Window>(std::stoul(window));
    for (Window up = ParentOf(m_display, frame); up != 0 && up != DefaultRootWindow(m_display);
         up = ParentOf(m_display, up))
      frame = up;
    const Box b = GeometryOf(m_display, frame);
    Shell("import -window root -crop " + std::to_string(b.width + extra) + "x" + std::to_string(b.height + extra) + "+" +
          std::to_string(b.x) + "+" + std::to_string(b.y) + " +repage '" + folder + "/" + name + ".png'");
  }

  zorv::test::XvfbSession m_xvfb{3200, 1500, 24};
  std::string m_wm, m_qtEnv, m_dir, m_window;
  double m_scale = 1.0;
  Display* m_display = nullptr;
  pid_t m_wmPid = -1, m_program = -1;
  std::unique_ptr<TopLevelWatch> m_watch;
};

// Capture Setup OK at every size of both standards (the standard switched in
// Video Source), each size chosen by the first character of its list text.
TEST_F(Desktop, CaptureSetupOkAtEverySizeOfBothStandards) {
  struct Size {
    char key;
    int width, height;
  };
  struct Standard {
    const char* name;
    char key;  // first letter in the Video Source list
    Size sizes[3];
  } standards[] = {
      {"PAL", 'P', {{'1', 176, 144}, {'3', 352, 288}, {'7', 704, 576}}},
      {"NTSC", 'N', {{'1', 160, 120}, {'3', 320, 240}, {'6', 640, 480}}},
  };
  for (const Standard& standard : standards) {
    if (standard.key == 'N') {
      // The connector's radio group, then the standard's list.
      Keys("alt+o v");
      const std::string dialog = WaitDialog("Video Source");
      ASSERT_FALSE(dialog.empty());
      DialogKeys(dialog, "Tab Tab Tab " + std::string(1, standard.key) + " Return");
      ASSERT_TRUE(WaitDialogGone("Video Source"));
      CheckStep("Video Source OK with NTSC", 704, 576);  // the frame keeps its size
    }
    for (const Size& size : standard.sizes) {
      const std::string step = std::string(standard.name) + " " + std::to_string(size.width) + "x" +
                               std::to_string(size.height);
      Keys("alt+c s");
      const std::string dialog = WaitDialog("Capture Setup");
      ASSERT_FALSE(dialog.empty()) << step;
      if (size.width == 704) Shot("capture-setup", dialog);
      DialogKeys(dialog, std::string("Tab Tab ") + size.key + " Return");
      ASSERT_TRUE(WaitDialogGone("Capture Setup")) << step;
      CheckStep("Capture Setup OK " + step, size.width, size.height);
    }
  }
}

// Twenty recordings, each stopped with Escape over the video; each stop
// closes and initialises the library again.
TEST_F(Desktop, TwentyRecordAndEscapeCycles) {
  const std::string avi = m_dir + "/c/Capture.avi";
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Keys("alt+c c");
    // Recording: the capture file grows.
    off_t before = -1;
    ASSERT_TRUE(zorv::test::WaitUntil(
        [&] {
          const off_t now = FileSize(avi);
          const bool grew = before > 0 && now > before;
          before = now;
          return grew;
        },
        8000))
        << "no recording started";
    if (cycle == 0) {
      Pause(1200);  // the status bar counts a second
      Shot("recording", m_window);
    }
    Keys("Escape");
    CheckStep("after recording " + std::to_string(cycle), 352, 288);
  }
  const std::string probe = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                                  avi + "'");
  // Later recordings run at the size each stop initialises the library with.
  EXPECT_EQ(probe, "320,240") << "the last recording is a whole AVI file";
}

// Every dialog and file dialog opens and closes (Escape) with the video
// where it belongs.
TEST_F(Desktop, EveryDialog) {
  struct Dialog {
    const char* keys;
    const char* title;
    const char* shot;
  } dialogs[] = {
      {"alt+o v", "Video Source", "video-source"},   {"alt+o c", "Color Setup", "color-setup"},
      {"alt+c s", "Capture Setup", nullptr},         {"alt+h a", "About ZorvCap", "about"},
      {"alt+f s", "Open", nullptr},                  {"alt+f a", "Save As", nullptr},
      {"alt+f f", "Save As", nullptr},
  };
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.title);
    Keys(d.keys);
    const std::string dialog = WaitDialog(d.title);
    ASSERT_FALSE(dialog.empty()) << "no window titled " << d.title << ": "
                                 << Shell("xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null");
    if (d.shot != nullptr) Shot(d.shot, dialog);
    // Beside the main window, so that the view can be seen.
    Shell("xdotool windowmove " + dialog + " 1950 40");
    CheckStep(std::string(d.title) + " open", 352, 288);
    DialogKeys(dialog, "Escape");
    ASSERT_TRUE(WaitDialogGone(d.title));
    CheckStep(std::string(d.title) + " closed", 352, 288);
  }
  // The menus, for the guide: View shows Preview's check mark.
  Keys("alt+v");
  Pause(300);
  Shot("view-menu", m_window, 60);
  Keys("Escape");
}

// A desktop that asks Qt for Wayland (QT_QPA_PLATFORM=wayland): the program
// says on stderr that it uses X11 and shows the picture there (the set-up
// judged it).
TEST_F(Desktop, WaylandAskedRunsOnX11) {
  if (!AsksForWayland()) GTEST_SKIP() << "for QT_QPA_PLATFORM=wayland";
  EXPECT_NE(Shell("cat '" + m_dir + "/program.log'").find("the video window needs X11: using xcb"), std::string::npos)
      << Shell("cat '" + m_dir + "/program.log'");
}

// SIGTERM (a logout) during a recording ends the program as File > Exit
// does: exit status 0, the recording's file finished, Init=0 and the
// settings written.
TEST_F(Desktop, SigtermDuringARecordingEndsAsExit) {
  const std::string avi = m_dir + "/c/Capture.avi";
  Keys("alt+c c");
  off_t before = -1;
  ASSERT_TRUE(zorv::test::WaitUntil(
      [&] {
        const off_t now = FileSize(avi);
        const bool grew = before > 0 && now > before;
        before = now;
        return grew;
      },
      8000))
      << "no recording started";
  Pause(1500);
  kill(m_program, SIGTERM);
  int status = 0;
  const bool ended = zorv::test::WaitUntil([&] { return waitpid(m_program, &status, WNOHANG) == m_program; }, 15000);
  ASSERT_TRUE(ended) << "still running 15 s after SIGTERM";
  m_program = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status)));
  // Finished: the headers count every frame the file holds, and its index
  // is there (ffprobe reads the frames through it).
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=width,height "
                  "-of csv=p=0 '" + avi + "'"),
            "352,288");
  const std::string counts = Shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                   "stream=nb_frames,nb_read_packets -of csv=p=0 '" + avi + "'");
  const size_t comma = counts.find(',');
  ASSERT_NE(comma, std::string::npos) << counts;
  EXPECT_GE(std::atoi(counts.c_str()), 25) << counts;
  EXPECT_EQ(counts.substr(0, comma), counts.substr(comma + 1)) << "header and file disagree";
  // The RIFF's size is patched and its index written: its top-level chunks end with idx1.
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                  "n=struct.unpack('<I',d[4:8])[0]; p=12; ids=[]\n"
                  "while p+8<=8+n: ids.append(d[p:p+4].decode('latin1')); p+=8+struct.unpack('<I',d[p+4:p+8])[0]+"
                  "(struct.unpack('<I',d[p+4:p+8])[0]&1)\n"
                  "print(n+8==len(d), ids[-1])\" '" + avi + "'"),
            "True idx1");
  EXPECT_NE(Shell("cat '" + m_dir + "/config/QCapture.ini'").find("Init=0"), std::string::npos)
      << Shell("cat '" + m_dir + "/config/QCapture.ini'");
  const std::string settings = Shell("cat '" + m_dir + "/config/ZorvCap.ini'");
  for (const char* key : {"[VideoFormat]", "VideoFmt=1", "[ColorSetup]", "Brightness="})
    EXPECT_NE(settings.find(key), std::string::npos) << key << " not in ZorvCap.ini:\n" << settings;
}

}  // namespace
