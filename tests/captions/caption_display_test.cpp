// Captions over the live picture on a plain X11 window under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_library/exports/state.h"
#include "platform/testing/testing.h"
#include "support/xvfb.h"

namespace t = platform::testing;
using zorv::test::RgbImage;

namespace {

// Near-black pixels: with the brightness at its top the picture has none,
// so they are the boxes behind caption text.
int CaptionPixels(const RgbImage& img, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      auto p = img.At(x, y);
      if (p[0] < 16 && p[1] < 16 && p[2] < 16) ++n;
    }
  return n;
}

}  // namespace

TEST(CaptionsOnX11, ScriptedCaptionsAppearOverThePictureAndLeaveWithThePreview) {
  zorv::test::XvfbSession xvfb(800, 600, 24);
  ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
  t::ResetDevices();
  zorv::test::OwnerWindow owner(20, 20, 660, 500, 0x404040, "Owner");
  ASSERT_TRUE(owner.Ok());
  ZORV_Init(owner.Id(), 640, 480);
  ZORV_RECT rect{0, 0, 640, 480};
  ZORV_PaintOverlay(&rect);
  ZORV_SetVideoSource(1);
  ZORV_SetBrightness(255);
  int ox, oy;
  owner.RootOrigin(&ox, &oy);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto before = zorv::test::Screenshot();
  ASSERT_TRUE(before);
  int plain = CaptionPixels(*before, ox, oy + 120, 640, 360);

  ASSERT_EQ(g_pControl->ClosedCaptionInitial(0, 0), 1) << g_szLastMessage;
  // The caption graph's capture filter is a new instance on the same card:
  // the card keeps its settings.
  g_pControl->SetCCWindow(owner.Id());
  g_pControl->SetVideoRect(0, 0, 640, 480);
  ASSERT_EQ(g_pControl->RunCCGraph(), 1);
  int best = 0;
  std::string dir = zorv::test::MakeTempDir("captions");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto shot = zorv::test::Screenshot();
    ASSERT_TRUE(shot);
    int n = CaptionPixels(*shot, ox, oy + 120, 640, 360);
    if (n > best) {
      best = n;
      shot->SavePpm(dir + "/captions.ppm");
    }
  }
  EXPECT_GT(best, plain + 2000) << "caption text over the picture (" << dir << ")";

  ASSERT_EQ(g_pControl->PreviewInitial(640, 480, 1), 1) << g_szLastMessage;
  g_pControl->BindWindow(owner.Id());
  g_pControl->StartPreview();
  g_pControl->SetVideoRect(0, 0, 640, 480);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto after = zorv::test::Screenshot();
  ASSERT_TRUE(after);
  EXPECT_LT(CaptionPixels(*after, ox, oy + 120, 640, 360), plain + 50) << "the captions left with the caption graph";
  ZORV_Close();
  t::ResetDevices();
}
