// The desktop pixel-format probe and the video window's colours on 15, 16
// and 24-bit X servers, and what happens with no server at all or when the
// server goes away.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "frames.h"
#include "platform/display/contexts.h"
#include "platform/display/ddraw.h"
#include "platform/display/desktop.h"
#include "platform/display/gdi.h"
#include "platform/display/video_window.h"
#include "xvfb.h"

using namespace zorv::test;
using platform::display::DesktopFormat;
using platform::display::VideoWindow;
using Layout = VideoWindow::PixelLayout;

// When the server vanishes, Xlib's own I/O-error path releases its display
// lock without holding it (inside libX11, after our handlers return). The
// thread sanitizer reports that as mutex misuse; it is not ours to fix.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so.6\n"; }

namespace {

// The probe exactly as the capture library runs it.
struct ProbeResult {
  HRESULT created = E_FAIL;
  DDPIXELFORMAT format{};
};
ProbeResult Probe() {
  ProbeResult r;
  IDirectDraw* dd = nullptr;
  r.created = DirectDrawCreate(nullptr, &dd, nullptr);
  if (FAILED(r.created)) {
    EXPECT_EQ(dd, nullptr);
    return r;
  }
  EXPECT_EQ(dd->SetCooperativeLevel(0x1234, DDSCL_NORMAL), DD_OK);
  DDSURFACEDESC desc{};
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface* surface = nullptr;
  EXPECT_EQ(dd->CreateSurface(&desc, &surface, nullptr), DD_OK);
  if (surface) {
    r.format.dwSize = sizeof r.format;
    EXPECT_EQ(surface->GetPixelFormat(&r.format), DD_OK);
    EXPECT_EQ(surface->Release(), 0u);
  }
  EXPECT_EQ(dd->Release(), 0u);
  return r;
}

// The library's 5-5-5 test on the probe's answer.
bool Is15Bit(const DDPIXELFORMAT& f) { return f.dwRGBBitCount == 16 && (f.dwGBitMask & 0x07E0) != 0x07E0; }

// Restores the overrides and DISPLAY whatever a test did.
class DepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = getenv("DISPLAY")) m_display = d;
  }
  void TearDown() override {
    platform::display::SetNoDisplayOverride(false);
    platform::display::SetDesktopFormatOverride(std::nullopt);
    if (m_display)
      setenv("DISPLAY", m_display->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
  std::optional<std::string> m_display;
};

TEST_F(DepthTest, ProbeAndColoursFollowTheServersDepth) {
  struct Case {
    int depth;
    bool sharedMemory;
    DWORD bits, red, green, blue;
    bool fifteen;
    int tolerance;  // what 5 and 6-bit channels lose
  } cases[] = {
      {15, true, 16, 0x7C00, 0x03E0, 0x001F, true, 8},
      {16, true, 16, 0xF800, 0x07E0, 0x001F, false, 8},
      {24, true, 32, 0xFF0000, 0x00FF00, 0x0000FF, false, 0},
      {24, false, 32, 0xFF0000, 0x00FF00, 0x0000FF, false, 0},  // plain image requests
  };
  const Rgb colours[4] = {{200, 100, 50}, {30, 180, 220}, {128, 128, 128}, {250, 10, 130}};
  const std::string dir = MakeTempDir("depth");
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.sharedMemory ? "" : ", no shared memory"));
    XvfbSession xvfb(320, 240, c.depth,
                     c.sharedMemory ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();

    ProbeResult probe = Probe();
    ASSERT_EQ(probe.created, DD_OK);
    EXPECT_EQ(probe.format.dwFlags & DDPF_RGB, DDPF_RGB);
    EXPECT_EQ(probe.format.dwRGBBitCount, c.bits);
    EXPECT_EQ(probe.format.dwRBitMask, c.red);
    EXPECT_EQ(probe.format.dwGBitMask, c.green);
    EXPECT_EQ(probe.format.dwBBitMask, c.blue);
    EXPECT_EQ(Is15Bit(probe.format), c.fifteen);

    OwnerWindow owner(0, 0, 320, 240, 0x000000);
    ASSERT_TRUE(owner.Ok());
    auto window = VideoWindow::Create();
    window->SetOwner(owner.Id());
    window->SetPosition(20, 20, 200, 160);
    window->SetVisible(true);
    for (Layout layout : {Layout::BGR24, Layout::RGB555}) {
      QuadFrame frame = MakeQuadFrame(100, 80, layout, true, colours);
      window->Present(frame.frame);
      auto shot = ImportScreenshot(dir + "/depth" + std::to_string(c.depth) + ".ppm");
      ASSERT_TRUE(shot.has_value());
      // A 5-bit source loses what a 15-bit screen loses, once more at most.
      int tolerance = layout == Layout::RGB555 ? 8 + c.tolerance : c.tolerance;
      EXPECT_TRUE(Near(shot->At(70, 60), colours[0], tolerance));
      EXPECT_TRUE(Near(shot->At(170, 60), colours[1], tolerance));
      EXPECT_TRUE(Near(shot->At(70, 140), colours[2], tolerance));
      EXPECT_TRUE(Near(shot->At(170, 140), colours[3], tolerance));
      EXPECT_EQ(shot->At(10, 10), (Rgb{0, 0, 0}));
    }
    // The still-frame path draws through its own context into a window.
    platform::display::X11WindowContext dc(owner.Id());
    ASSERT_TRUE(dc.IsValid());
    const uint32_t xrgb[4] = {0xC86432, 0x1EB4DC, 0x808080, 0xFA0A82};
    dc.Blit(250, 200, 2, 2, xrgb, 8);
    auto shot = Screenshot();
    ASSERT_TRUE(shot.has_value());
    EXPECT_TRUE(Near(shot->At(250, 200), colours[0], c.tolerance));
    EXPECT_TRUE(Near(shot->At(251, 201), colours[3], c.tolerance));
  }
}

TEST_F(DepthTest, OverridesPickTheFormatWithoutAServer) {
  unsetenv("DISPLAY");
  // No server: the probe fails cleanly and the library keeps its 24-bit path.
  ProbeResult none = Probe();
  EXPECT_EQ(none.created, DDERR_GENERIC);

  struct Case {
    DesktopFormat format;
    DWORD bits;
    bool fifteen;
  } cases[] = {
      {platform::display::kDesktop15, 16, true},
      {platform::display::kDesktop16, 16, false},
      {platform::display::kDesktop24, 32, false},
  };
  for (const Case& c : cases) {
    platform::display::SetDesktopFormatOverride(c.format);
    ProbeResult probe = Probe();
    ASSERT_EQ(probe.created, DD_OK);
    EXPECT_EQ(probe.format.dwRGBBitCount, c.bits);
    EXPECT_EQ(probe.format.dwGBitMask, c.format.greenMask);
    EXPECT_EQ(Is15Bit(probe.format), c.fifteen);
  }
  // "No display" wins over a format.
  platform::display::SetNoDisplayOverride(true);
  EXPECT_EQ(Probe().created, DDERR_GENERIC);
}

TEST_F(DepthTest, ProbeRefusesWhatItCannotDo) {
  platform::display::SetDesktopFormatOverride(platform::display::kDesktop24);
  IDirectDraw* dd = nullptr;
  GUID other = platform::com::Guid("{12345678-1234-1234-1234-123456789ABC}");
  EXPECT_EQ(DirectDrawCreate(&other, &dd, nullptr), DDERR_INVALIDPARAMS);
  EXPECT_EQ(dd, nullptr);
  EXPECT_EQ(DirectDrawCreate(nullptr, nullptr, nullptr), DDERR_INVALIDPARAMS);
  ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
  ComPtr<IDirectDraw> owned = ComPtr<IDirectDraw>::Adopt(dd);
  EXPECT_TRUE(owned.As<IDirectDraw>());
  EXPECT_FALSE(owned.As<IDirectDrawSurface>());

  DDSURFACEDESC offscreen{};
  offscreen.dwSize = sizeof offscreen;
  offscreen.dwFlags = DDSD_CAPS;
  offscreen.ddsCaps.dwCaps = 0x40;  // an off-screen plain surface: not offered
  IDirectDrawSurface* surface = reinterpret_cast<IDirectDrawSurface*>(0x1);
  EXPECT_EQ(owned->CreateSurface(&offscreen, &surface, nullptr), DDERR_INVALIDPARAMS);
  EXPECT_EQ(surface, nullptr);
  EXPECT_EQ(owned->CreateSurface(nullptr, &surface, nullptr), DDERR_INVALIDPARAMS);
}

TEST_F(DepthTest, WithoutADisplayEverythingIsAcceptedAndNothingDrawn) {
  // A DISPLAY naming no server, and the override, both give the null window.
  for (bool useOverride : {false, true}) {
    SCOPED_TRACE(useOverride ? "override" : "no server");
    setenv("DISPLAY", ":59999", 1);
    platform::display::SetNoDisplayOverride(useOverride);
    auto window = VideoWindow::Create();
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->HasDisplay());
    EXPECT_EQ(window->Handle(), 0u);
    window->SetOwner(0x400001);
    window->SetStyle(WS_CHILD | WS_CLIPSIBLINGS);
    window->SetMessageDrain(0x400001);
    window->SetPosition(1, 2, 3, 4);
    window->SetVisible(true);
    QuadFrame frame = MakeQuadFrame(16, 16, Layout::BGR24, true);
    window->Present(frame.frame);
    EXPECT_EQ(window->Owner(), 0x400001u);
    EXPECT_EQ(window->Style(), WS_CHILD | WS_CLIPSIBLINGS);
    EXPECT_EQ(window->MessageDrain(), 0x400001u);
    EXPECT_TRUE(window->IsVisible());
    int l, t, w, h;
    window->GetPosition(&l, &t, &w, &h);
    EXPECT_EQ((std::array{l, t, w, h}), (std::array{1, 2, 3, 4}));
    EXPECT_EQ(FindWindowA(nullptr, "ZorvCap"), 0u);
    EXPECT_EQ(GetWindow(0x400001, GW_CHILD), 0u);
    platform::display::X11WindowContext dc(0x400001);
    EXPECT_FALSE(dc.IsValid());
    uint32_t px = 0xFFFFFF;
    dc.Blit(0, 0, 1, 1, &px, 4);
  }
}

TEST_F(DepthTest, ServerGoingAwayWhilePresentingIsSurvived) {
  XvfbSession xvfb(320, 240, 24);
  ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
  auto owner = std::make_unique<OwnerWindow>(0, 0, 320, 240);
  ASSERT_TRUE(owner->Ok());
  auto window = VideoWindow::Create();
  window->SetOwner(owner->Id());
  window->SetPosition(0, 0, 320, 240);
  window->SetVisible(true);
  std::atomic<bool> stop{false};
  std::atomic<int> presented{0};
  std::thread streaming([&] {
    QuadFrame frame = MakeQuadFrame(160, 120, Layout::BGR24, false);
    while (!stop.load()) {
      window->Present(frame.frame);
      presented.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return presented.load() > 3; }, 3000));
  // The owner's connection would end the process through Xlib's default
  // handler; only ours is under test, so let the owner go first.
  owner.reset();
  xvfb.Kill();
  EXPECT_TRUE(WaitUntil([&] { return window->Handle() == 0; }, 3000));
  int before = presented.load();
  ASSERT_TRUE(WaitUntil([&] { return presented.load() > before + 10; }, 3000));
  window->SetVisible(false);
  window->SetPosition(0, 0, 10, 10);
  window->SetOwner(0);
  stop.store(true);
  streaming.join();
  window.reset();
  // (What a new window on that display name finds is not asked here: tests
  // running beside this one may start their own server under the same name.)
}

}  // namespace
