// Still frames with a real video window under Xvfb: a grab hides the video
// window (the owner's background shows), the stream keeps running through
// the frame filter while it is hidden, and PaintOverlay brings the live
// picture back in the new area.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "capture_library/exports/state.h"
#include "components/pause_video_filter/frame_snapshot.h"
#include "platform/testing/testing.h"
#include "stills/stills_util.h"
#include "support/xvfb.h"

namespace {

// Mean and spread of the luma over a rectangle of the screen.
struct Area {
  double luma = 0, spread = 0;
};

Area Measure(const zorv::test::RgbImage& img, int x0, int y0, int w, int h) {
  double sum = 0, sq = 0;
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      auto p = img.At(x, y);
      double l = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      sum += l, sq += l * l, ++n;
    }
  Area a;
  a.luma = sum / n;
  a.spread = std::sqrt(std::max(0.0, sq / n - a.luma * a.luma));
  return a;
}

}  // namespace

TEST(StillsOnX11, HiddenVideoKeepsTheStreamRunning) {
  zorv::test::XvfbSession xvfb(800, 600, 24);
  ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
  stills_test::ScratchDir scratch;
  const std::string drive = scratch / "c";
  stills_test::fs::create_directory(drive);
  ::setenv("ZORV_DRIVE_C", drive.c_str(), 1);
  platform::testing::ResetDevices();
  zorv::test::OwnerWindow owner(20, 20, 400, 320, 0x404040, "Owner");
  ASSERT_TRUE(owner.Ok());
  int ox = 0, oy = 0;
  owner.RootOrigin(&ox, &oy);
  auto screen = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    auto shot = zorv::test::Screenshot();
    EXPECT_TRUE(shot);
    return shot ? Measure(*shot, ox + 8, oy + 8, 320 - 16, 240 - 16) : Area{};
  };

  ZORV_Init(owner.Id(), 352, 288);
  ASSERT_TRUE(g_pControl && g_pControl->m_pPauseVideo) << g_szLastMessage;
  ZORV_RECT view{0, 0, 320, 240};
  ASSERT_EQ(ZORV_PaintOverlay(&view), 1);
  EXPECT_GT(screen().spread, 20) << "live picture";

  ASSERT_EQ(ZORV_StopOverlay(0), 1);
  Area hidden = screen();
  EXPECT_NEAR(hidden.luma, 0x40, 3) << "the owner's background where the video was";
  EXPECT_LT(hidden.spread, 2);

  auto snapshot = g_pControl->m_pPauseVideo.As<pause_video_filter::IFrameSnapshot>();
  ASSERT_TRUE(snapshot);
  LONGLONG before = 0, after = 0;
  snapshot->GetFrameCount(&before);
  EXPECT_TRUE(zorv::test::WaitUntil(
      [&] {
        snapshot->GetFrameCount(&after);
        return after >= before + 5;
      },
      10000))
      << "frames through the filter while the video is hidden: " << after - before;
  snapshot = nullptr;
  // A second grab while hidden gets its frame: the callback came.
  ASSERT_EQ(ZORV_StopOverlay(0), 1);
  EXPECT_EQ(g_bSnapshotDone.load(), 1);
  stills_test::PillowInfo still = stills_test::Describe(scratch, drive + "/QelTmp.Tmp");
  EXPECT_EQ(still.width, 320);
  EXPECT_GT(still.stddev, 20.0);

  ZORV_RECT wider{0, 0, 352, 288};
  ASSERT_EQ(ZORV_PaintOverlay(&wider), 1);
  auto shot = (std::this_thread::sleep_for(std::chrono::milliseconds(350)), zorv::test::Screenshot());
  ASSERT_TRUE(shot);
  EXPECT_GT(Measure(*shot, ox + 8, oy + 8, 352 - 16, 288 - 16).spread, 20) << "live again in the new area";
  ZORV_Close();
  ::unsetenv("ZORV_DRIVE_C");
}
