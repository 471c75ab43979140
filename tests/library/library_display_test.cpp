// The library end to end under Xvfb: ZORV_Init on a plain X11 window shows
// the virtual card's live picture in it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "capture_library/exports/Qelapi.h"
#include "platform/display/gdi.h"
#include "platform/testing/testing.h"
#include "support/picture_stats.h"
#include "support/xvfb.h"

using zorv::test::Measure;
using zorv::test::RgbImage;
using Stats = zorv::test::PictureStats;

namespace {


// Counts the entries of /proc/self/task. readdir also yields "." and "..", so the result is the
// thread count plus two, and comparing two calls cancels that offset. A directory that cannot be
// opened gives 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class LibraryOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Ok()) << m_xvfb.Error();
    platform::testing::ResetDevices();
    m_owner = std::make_unique<zorv::test::OwnerWindow>(20, 20, 400, 320, 0x404040, "Owner");
    ASSERT_TRUE(m_owner->Ok());
  }
  void TearDown() override { platform::testing::ResetDevices(); }

  // Waits 350 ms for a fresh frame, then measures the 352x288 video rectangle at the owner's
  // origin. The rectangle is inset by 8 pixels on each side (336x272), so its edges stay out of
  // the statistics.
  Stats Video() {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    auto shot = zorv::test::Screenshot();
    EXPECT_TRUE(shot);
    int ox, oy;
    m_owner->RootOrigin(&ox, &oy);
    return Measure(*shot, ox + 8, oy + 8, 352 - 16, 288 - 16);
  }
  // The video rectangle once `settled` holds (a busy machine shows a change
  // late), or as it is after three seconds.
  template <class Pred>
  Stats VideoOnce(Pred settled) {
    Stats s = Video();
    // One measurement plus at most 12 retries, each after Video's 350 ms wait. The last
    // measurement is returned even if `settled` never held, and the caller's expectation then
    // fails on it.
    for (int i = 0; i < 12 && !settled(s); ++i) s = Video();
    return s;
  }

  zorv::test::XvfbSession m_xvfb{800, 600, 24};
  std::unique_ptr<zorv::test::OwnerWindow> m_owner;
};

}  // namespace

TEST_F(LibraryOnX11, LivePictureSourcesBrightnessAndClose) {
  ZORV_Init(m_owner->Id(), 352, 288);
  ZORV_RECT rect{0, 0, 352, 288};
  ASSERT_EQ(ZORV_PaintOverlay(&rect), 1);
  EXPECT_NE(GetWindow(m_owner->Id(), GW_CHILD), 0u) << "the video window is a child of the owner";
  Stats live = Video();
  EXPECT_GT(live.spread, 20) << "the test picture, not a flat fill";

  ZORV_SetVideoSource(1);
  // S-Video's bars, once shown (unless the card started on them).
  Stats svideo = VideoOnce([&](const Stats& s) { return zorv::test::Distance(live, s) > 30; });
  ZORV_SetVideoSource(3);
  Stats composite = VideoOnce([&](const Stats& s) { return zorv::test::Distance(svideo, s) > 30; });
  EXPECT_GT(zorv::test::Distance(svideo, composite), 30);
  ZORV_SetBrightness(0);
  // Brightness 0 must bring the mean luma more than 30 below the composite picture's.
  Stats dark = VideoOnce([&](const Stats& s) { return s.luma + 30 < composite.luma; });
  EXPECT_LT(dark.luma + 30, composite.luma);

  std::string dir = zorv::test::MakeTempDir("library-shot");
  ASSERT_TRUE(zorv::test::ImportScreenshot(dir + "/live.ppm"));

  ZORV_Close();
  // The pause gives the X server time to remove the child and repaint. The owner's 0x404040 fill
  // then shows again, with a spread under 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(GetWindow(m_owner->Id(), GW_CHILD), 0u) << "Close removes the child window";
  auto shot = zorv::test::Screenshot();
  int ox, oy;
  m_owner->RootOrigin(&ox, &oy);
  Stats after = Measure(*shot, ox + 8, oy + 8, 336, 272);
  EXPECT_NEAR(after.r, 0x40, 3);
  EXPECT_LT(after.spread, 2);
}

TEST_F(LibraryOnX11, HundredInitCloseCyclesKeepThreadsFlat) {
  // One Init/Close cycle before counting, so any thread still running after the first cycle is in
  // the baseline. Only growth over the next 100 cycles fails the test.
  ZORV_Init(m_owner->Id(), 320, 240);
  ZORV_Close();
  int before = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    ZORV_Init(m_owner->Id(), 320, 240);
    ZORV_Close();
  }
  EXPECT_LE(ThreadCount(), before);
  EXPECT_EQ(GetWindow(m_owner->Id(), GW_CHILD), 0u);
}
