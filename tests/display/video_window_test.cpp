// The video window as a child of a plain X11 owner under a private Xvfb,
// judged by screenshots (ImageMagick's import) and by what the owner receives.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "frames.h"
#include "platform/display/gdi.h"
#include "platform/display/video_window.h"
#include "xvfb.h"

// After the test framework: X11's macros (None, Bool, Status) clash with it.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using platform::display::VideoWindow;
using Layout = VideoWindow::PixelLayout;
using namespace zorv::test;

namespace {

constexpr uint32_t kOwnerBackground = 0x406080;
constexpr Rgb kBackground{0x40, 0x60, 0x80};

struct Rect {
  int x, y, w, h;
};

class VideoWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_xvfb = new XvfbSession(640, 480, 24);
    s_dir = MakeTempDir("video-window");
  }
  static void TearDownTestSuite() {
    delete s_xvfb;
    s_xvfb = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_xvfb->Ok()) << s_xvfb->Error(); }

  static RgbImage Grab(const std::string& name) {
    auto shot = ImportScreenshot(s_dir + "/" + name + ".ppm");
    EXPECT_TRUE(shot.has_value()) << "import failed";
    return shot ? *shot : RgbImage{};
  }

  // The four quadrant colours at the quadrants' centres and next to the
  // inner edges, and the owner's background just outside the rectangle.
  static void ExpectQuadrantsAt(const RgbImage& shot, Rect r, int tolerance, const Rgb* q = kQuadrants) {
    ASSERT_GT(shot.width, 0);
    const int midX = r.x + r.w / 2, midY = r.y + r.h / 2;
    struct Probe {
      int x, y, quadrant;
    } probes[] = {
        {r.x + r.w / 4, r.y + r.h / 4, 0}, {r.x + 3 * r.w / 4, r.y + r.h / 4, 1},
        {r.x + r.w / 4, r.y + 3 * r.h / 4, 2}, {r.x + 3 * r.w / 4, r.y + 3 * r.h / 4, 3},
        {r.x, r.y, 0}, {r.x + r.w - 1, r.y + r.h - 1, 3},
        {midX - 2, midY - 2, 0}, {midX + 1, midY + 1, 3}};
    for (const Probe& p : probes)
      EXPECT_TRUE(Near(shot.At(p.x, p.y), q[p.quadrant], tolerance))
          << "at " << p.x << "," << p.y << " expected quadrant " << p.quadrant << ", found " << int(shot.At(p.x, p.y)[0])
          << "," << int(shot.At(p.x, p.y)[1]) << "," << int(shot.At(p.x, p.y)[2]);
    Rgb outside[] = {shot.At(r.x - 1, midY), shot.At(r.x + r.w, midY), shot.At(midX, r.y - 1),
                     shot.At(midX, r.y + r.h)};
    for (const Rgb& c : outside) EXPECT_TRUE(Near(c, kBackground, tolerance)) << "video drawn outside its rectangle";
  }

  static void ExpectBackgroundAt(const RgbImage& shot, Rect r) {
    ASSERT_GT(shot.width, 0);
    for (int y = r.y; y < r.y + r.h; y += 7)
      for (int x = r.x; x < r.x + r.w; x += 7) ASSERT_EQ(shot.At(x, y), kBackground) << "at " << x << "," << y;
  }

  static XvfbSession* s_xvfb;
  static std::string s_dir;
};
XvfbSession* VideoWindowTest::s_xvfb = nullptr;
std::string VideoWindowTest::s_dir;

std::unique_ptr<VideoWindow> ChildOf(const OwnerWindow& owner, Rect r) {
  auto window = VideoWindow::Create();
  window->SetOwner(owner.Id());
  window->SetStyle(WS_CHILD | WS_CLIPCHILDREN);
  window->SetMessageDrain(owner.Id());
  window->SetPosition(r.x, r.y, r.w, r.h);
  window->SetVisible(true);
  return window;
}

TEST_F(VideoWindowTest, ShowsEachLayoutScaledToItsRectangle) {
  OwnerWindow owner(0, 0, 640, 480, kOwnerBackground);
  ASSERT_TRUE(owner.Ok());
  struct Case {
    Layout layout;
    bool bottomUp;
    int frameWidth, frameHeight;
    Rect rect;
  } cases[] = {
      {Layout::BGR24, true, 160, 120, {40, 30, 160, 120}},     // 1:1
      {Layout::BGR24, false, 80, 60, {50, 40, 240, 180}},      // up 3x
      {Layout::BGRX32, false, 320, 240, {10, 10, 160, 120}},   // down 2x
      {Layout::BGRX32, true, 90, 70, {300, 200, 310, 250}},    // uneven factors
      {Layout::RGB555, true, 64, 48, {100, 50, 200, 150}},
      {Layout::RGB565, false, 704, 576, {20, 20, 352, 288}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    auto window = ChildOf(owner, c.rect);
    ASSERT_NE(window->Handle(), 0u);
    QuadFrame frame = MakeQuadFrame(c.frameWidth, c.frameHeight, c.layout, c.bottomUp);
    window->Present(frame.frame);
    ExpectQuadrantsAt(Grab("layout" + std::to_string(n++)), c.rect, 0);
  }
}

TEST_F(VideoWindowTest, HidingRemovesTheVideoAndExposureRedrawsTheLastFrame) {
  OwnerWindow owner(0, 0, 640, 480, kOwnerBackground);
  ASSERT_TRUE(owner.Ok());
  const Rect r{60, 40, 200, 150};
  auto window = ChildOf(owner, r);
  QuadFrame first = MakeQuadFrame(100, 76, Layout::BGR24, true);
  window->Present(first.frame);
  ExpectQuadrantsAt(Grab("shown"), r, 0);

  window->SetVisible(false);
  EXPECT_FALSE(window->IsVisible());
  // A frame presented while hidden is kept but not drawn.
  const Rgb swapped[4] = {kQuadrants[3], kQuadrants[2], kQuadrants[1], kQuadrants[0]};
  QuadFrame second = MakeQuadFrame(100, 76, Layout::BGR24, true, swapped);
  window->Present(second.frame);
  ExpectBackgroundAt(Grab("hidden"), r);

  // Shown again, moved and resized: the kept frame is redrawn on exposure
  // at the new size without another Present.
  const Rect moved{300, 200, 300, 240};
  window->SetPosition(moved.x, moved.y, moved.w, moved.h);
  window->SetVisible(true);
  ASSERT_TRUE(WaitUntil([&] {
    auto shot = Screenshot();
    return shot && shot->At(moved.x + moved.w / 4, moved.y + moved.h / 4) == swapped[0];
  }, 3000));
  RgbImage shot = Grab("reshown");
  ExpectQuadrantsAt(shot, moved, 0, swapped);
  ExpectBackgroundAt(shot, {r.x, r.y, 200, 150});
}

// Woven frames go through the field merger only when drawn: not while the
// window is hidden, once when a frame kept hidden is exposed (never again on
// the next exposure), each time one is presented to a shown window. A
// progressive frame never does, and a merger that fails leaves the woven
// frame drawn as it stands. The merger here answers with swapped quadrants,
// in another layout, so the screen tells which picture was drawn.
TEST_F(VideoWindowTest, WovenFramesAreMergedOnlyWhenDrawn) {
  OwnerWindow owner(0, 0, 640, 480, kOwnerBackground);
  ASSERT_TRUE(owner.Ok());
  const Rect r{60, 40, 200, 150};
  const Rgb swapped[4] = {kQuadrants[3], kQuadrants[2], kQuadrants[1], kQuadrants[0]};
  QuadFrame merged = MakeQuadFrame(100, 76, Layout::BGR24, false, swapped, 0);
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<VideoWindow::Fields> seen{VideoWindow::Fields::Progressive};
  Rgb firstPixel{};  // of the woven frame the merger was given, top left
  auto window = VideoWindow::Create();
  window->SetFieldMerger([&](const VideoWindow::Frame& woven, std::vector<uint8_t>& out, VideoWindow::Frame* result) {
    ++calls;
    seen = woven.fields;
    const uint8_t* top = woven.data + (woven.bottomUp ? ptrdiff_t(woven.height - 1) * woven.stride : 0);
    const int v = top[0] | (top[1] << 8);  // RGB565
    const int r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
    firstPixel = {uint8_t(r5 << 3 | r5 >> 2), uint8_t(g6 << 2 | g6 >> 4), uint8_t(b5 << 3 | b5 >> 2)};
    if (fail) return false;
    out = merged.bytes;
    *result = merged.frame;
    result->data = out.data();
    return true;
  });
  window->SetOwner(owner.Id());
  window->SetPosition(r.x, r.y, r.w, r.h);
  auto shows = [&](const Rgb* q) {
    return WaitUntil([&] {
      auto shot = Screenshot();
      return shot && shot->At(r.x + r.w / 4, r.y + r.h / 4) == q[0] && shot->At(r.x + 3 * r.w / 4, r.y + 3 * r.h / 4) == q[3];
    }, 3000);
  };

  QuadFrame woven = MakeQuadFrame(100, 76, Layout::RGB565, true);
  woven.frame.fields = VideoWindow::Fields::TopFirst;
  window->Present(woven.frame);
  ExpectBackgroundAt(Grab("woven-hidden"), r);
  EXPECT_EQ(calls, 0) << "a frame nobody sees is not merged";

  window->SetVisible(true);
  ASSERT_TRUE(shows(swapped)) << "the kept woven frame is merged when exposed";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, VideoWindow::Fields::TopFirst);
  EXPECT_EQ(firstPixel, kQuadrants[0]) << "the merger is given the kept frame's own pixels";

  window->SetVisible(false);
  window->SetVisible(true);
  ASSERT_TRUE(shows(swapped));
  EXPECT_EQ(calls, 1) << "a merged picture is not merged again";

  woven.frame.fields = VideoWindow::Fields::BottomFirst;
  window->Present(woven.frame);
  ExpectQuadrantsAt(Grab("woven-shown"), r, 0, swapped);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, VideoWindow::Fields::BottomFirst);

  QuadFrame progressive = MakeQuadFrame(100, 76, Layout::RGB565, true);
  window->Present(progressive.frame);
  ExpectQuadrantsAt(Grab("progressive"), r, 0);
  EXPECT_EQ(calls, 2);

  fail = true;
  window->Present(woven.frame);
  window->Present(merged.frame);  // a progressive frame in between keeps the test honest
  window->Present(woven.frame);
  ExpectQuadrantsAt(Grab("merge-failed"), r, 0);
  EXPECT_EQ(calls, 4);
}

TEST_F(VideoWindowTest, KeysAndClicksOverTheVideoReachTheOwner) {
  OwnerWindow owner(0, 0, 400, 300, kOwnerBackground);
  ASSERT_TRUE(owner.Ok());
  auto window = ChildOf(owner, {50, 50, 200, 150});
  QuadFrame frame = MakeQuadFrame(64, 48, Layout::BGR24, false);
  window->Present(frame.frame);

  // The pointer over the video: keyboard focus follows it (no window manager),
  // so the key event starts at the video window and must propagate.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "150", "125"}), 0);
  ASSERT_EQ(RunTool({"xdotool", "key", "Escape"}), 0);
  unsigned long over = 0;
  ASSERT_TRUE(owner.WaitForKey(XK_Escape, 3000, &over)) << "Escape swallowed by the video window";
  EXPECT_EQ(over, window->Handle());

  ASSERT_EQ(RunTool({"xdotool", "click", "1"}), 0);
  over = 0;
  ASSERT_TRUE(owner.WaitForButton(1, 3000, &over)) << "click swallowed by the video window";
  EXPECT_EQ(over, window->Handle());
}

TEST_F(VideoWindowTest, OnlyEverAChildOfItsOwnerNeverTopLevel) {
  OwnerWindow owner(0, 0, 320, 240, kOwnerBackground);
  OwnerWindow second(330, 0, 300, 240, kOwnerBackground);
  ASSERT_TRUE(owner.Ok() && second.Ok());
  Display* d = owner.Connection();
  const unsigned long root = DefaultRootWindow(d);
  auto parentOf = [d](unsigned long w) {
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(d, w, &rootOut, &parent, &children, &count);
    if (children) XFree(children);
    return parent;
  };
  // Every top-level window named as the video window is; a window manager
  // would decorate each of these.
  auto topLevelVideoWindows = [&] {
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(d, root, &rootOut, &parent, &children, &count);
    int found = 0;
    for (unsigned int i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        if (std::string(name) == "Video Renderer") ++found;
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  };

  auto window = VideoWindow::Create();
  ASSERT_TRUE(window->HasDisplay());
  EXPECT_EQ(window->Handle(), 0u) << "no window before an owner";
  // A frame presented before there is a window is kept for the first one.
  QuadFrame frame = MakeQuadFrame(64, 48, Layout::BGR24, false);
  window->Present(frame.frame);
  EXPECT_EQ(topLevelVideoWindows(), 0);

  window->SetOwner(0x7FFFF00);  // no such window: remembered, not used
  EXPECT_EQ(window->Owner(), 0x7FFFF00u);
  EXPECT_EQ(window->Handle(), 0u);

  // The library's start: owner, position, shown.
  window->SetOwner(owner.Id());
  window->SetPosition(10, 10, 200, 150);
  window->SetVisible(true);
  const unsigned long first = window->Handle();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(parentOf(first), owner.Id());
  EXPECT_EQ(GetWindow(owner.Id(), GW_CHILD), first);
  ExpectQuadrantsAt(Grab("first-owner"), {10, 10, 200, 150}, 0);

  // Straight to another owner, still mapped.
  window->SetOwner(second.Id());
  EXPECT_EQ(parentOf(window->Handle()), second.Id());
  EXPECT_EQ(GetWindow(owner.Id(), GW_CHILD), 0u);

  // The library's teardown: the owner goes while the window is shown, then
  // it is hidden. It must not pass through the root on the way.
  window->SetOwner(0);
  window->SetVisible(false);
  EXPECT_EQ(window->Handle(), 0u);
  EXPECT_EQ(GetWindow(second.Id(), GW_CHILD), 0u);
  EXPECT_EQ(topLevelVideoWindows(), 0);
  XWindowAttributes attributes;
  XSync(d, False);
  EXPECT_EQ(XGetWindowAttributes(d, second.Id(), &attributes), 1);

  // A new owner gets a new window with the settings given meanwhile.
  window->SetOwner(owner.Id());
  window->SetVisible(true);
  ASSERT_NE(window->Handle(), 0u);
  EXPECT_EQ(parentOf(window->Handle()), owner.Id());
  EXPECT_EQ(topLevelVideoWindows(), 0);
  ExpectQuadrantsAt(Grab("owner-again"), {10, 10, 200, 150}, 0);
}

int g_hostErrors = 0;
int HostErrorHandler(Display*, XErrorEvent*) {
  ++g_hostErrors;
  return 0;
}

TEST_F(VideoWindowTest, ErrorsOfOtherConnectionsStillReachTheHostsHandler) {
  // A host toolkit's process-wide handler, installed first.
  XErrorHandler original = XSetErrorHandler(HostErrorHandler);
  g_hostErrors = 0;
  OwnerWindow owner(0, 0, 320, 240, kOwnerBackground);
  ASSERT_TRUE(owner.Ok());
  {
    auto window = VideoWindow::Create();
    window->SetOwner(0x7FFFF00);  // an error on the window's own connection
    EXPECT_EQ(g_hostErrors, 0) << "the host saw an error that was not its own";
    XWindowAttributes attributes;
    XGetWindowAttributes(owner.Connection(), 0x7FFFF00, &attributes);  // the host's own error
    EXPECT_EQ(g_hostErrors, 1) << "the host's error was swallowed";
  }
  // With no video window left, the host's handler is current again.
  XErrorHandler current = XSetErrorHandler(original);
  EXPECT_EQ(current, &HostErrorHandler);
}

TEST_F(VideoWindowTest, OwnerDestroyedWhilePresentingStopsDrawing) {
  auto owner = std::make_unique<OwnerWindow>(0, 0, 320, 240, kOwnerBackground);
  ASSERT_TRUE(owner->Ok());
  auto window = ChildOf(*owner, {0, 0, 320, 240});
  std::atomic<bool> stop{false};
  std::atomic<int> presented{0};
  std::thread streaming([&] {
    QuadFrame frame = MakeQuadFrame(352, 288, Layout::BGR24, true);
    while (!stop.load()) {
      window->Present(frame.frame);
      presented.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return presented.load() > 5; }, 3000));
  owner->Destroy();
  EXPECT_TRUE(WaitUntil([&] { return window->Handle() == 0; }, 3000)) << "destruction of the owner not noticed";
  // Every call stays safe on the orphaned window.
  int before = presented.load();
  ASSERT_TRUE(WaitUntil([&] { return presented.load() > before + 20; }, 3000));
  window->SetPosition(10, 10, 100, 100);
  window->SetVisible(false);
  EXPECT_EQ(window->Handle(), 0u);

  // A new owner (a view whose native window was recreated) gets a new video
  // window with the settings given meanwhile.
  OwnerWindow next(0, 0, 400, 300, kOwnerBackground);
  ASSERT_TRUE(next.Ok());
  window->SetOwner(next.Id());
  EXPECT_NE(window->Handle(), 0u);
  window->SetVisible(true);
  stop.store(true);
  streaming.join();
  QuadFrame frame = MakeQuadFrame(50, 40, Layout::BGR24, false);
  window->Present(frame.frame);
  ExpectQuadrantsAt(Grab("new-owner"), {10, 10, 100, 100}, 0);
  window.reset();
  owner.reset();
}

TEST_F(VideoWindowTest, SettersAndPresentFromTwoThreads) {
  OwnerWindow owner(0, 0, 400, 300, kOwnerBackground);
  ASSERT_TRUE(owner.Ok());
  auto window = ChildOf(owner, {0, 0, 200, 150});
  std::atomic<bool> stop{false};
  std::atomic<int> presented{0};
  std::thread streaming([&] {
    QuadFrame frame = MakeQuadFrame(120, 90, Layout::RGB565, false);
    while (!stop.load()) {
      window->Present(frame.frame);
      presented.fetch_add(1);
    }
  });
  for (int i = 0; i < 60; ++i) {
    window->SetPosition(i % 50, i % 30, 100 + i, 80 + i);
    window->SetVisible(i % 3 != 0);
    if (i % 10 == 5) window->SetOwner(i % 20 == 5 ? 0 : owner.Id());
  }
  window->SetOwner(owner.Id());
  window->SetPosition(20, 30, 240, 180);
  window->SetVisible(true);
  // A loaded machine may not have run the streaming thread at all yet.
  const int before = presented.load();
  EXPECT_TRUE(WaitUntil([&] { return presented.load() > before + 1; }, 5000));
  stop.store(true);
  streaming.join();
  int left, top, width, height;
  window->GetPosition(&left, &top, &width, &height);
  EXPECT_EQ((std::array{left, top, width, height}), (std::array{20, 30, 240, 180}));
  ExpectQuadrantsAt(Grab("after-threads"), {20, 30, 240, 180}, 0);
}

}  // namespace
