// Interlaced video through the library under Xvfb, judged on what a user
// sees and what a player reads: at full height the virtual card weaves two
// fields into each frame, so the recorded frames (decoded by ffmpeg) comb
// where the picture moves, while the live picture on the screen is
// deinterlaced and does not, and still frames stay copies of the frames; at
// half height all are progressive. ffprobe reads every recording as a 4:3
// picture.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <thread>

#include "avi/ffprobe_judge.h"
#include "capture_library/exports/Qelapi.h"
#include "platform/devices/virtual/virtual_card.h"
#include "platform/testing/testing.h"
#include "support/comb.h"
#include "support/xvfb.h"

namespace {

namespace t = platform::testing;
namespace vc = platform::devices::virtual_card;

// A picture as top-down RGB or BGR bytes; luma weights are symmetric enough
// in R and B for a comb measure.
struct Pixels {
  const uint8_t* data;
  int width, height;
  size_t stride;
  double Luma(int x, int y) const {
    const uint8_t* p = data + size_t(y) * stride + 3 * size_t(x);
    return 0.2 * p[0] + 0.6 * p[1] + 0.2 * p[2];
  }
};

// The comb of `a` where it differs from `b` (another moment of the same
// stream): the parts that move. The white flash band of one frame a second
// is left out: it comes and goes, but in both fields alike.
double CombWhereMoving(const Pixels& a, const Pixels& b, int x0, int y0, int w, int h) {
  auto differs = [&](int x, int y) {
    bool moved = false;
    for (int k = 0; k < 3; ++k) {
      const double la = a.Luma(x, y + k), lb = b.Luma(x, y + k);
      if (la > 250 || lb > 250) return false;
      moved = moved || std::abs(la - lb) > 8;
    }
    return moved;
  };
  return zorv::test::CombRatio([&](int x, int y) { return a.Luma(x, y); }, x0, y0, w, h, differs);
}

class LibraryFields : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Ok()) << m_xvfb.Error();
    t::ResetDevices();
    t::SetVideoDevices({{vc::kCaptureName, {}}});
    t::SetAudioDevices({{vc::kAudioName, {}}});
    vc::ResetSettings();
    m_owner = std::make_unique<zorv::test::OwnerWindow>(10, 10, 720, 592, 0x404040, "Owner");
    ASSERT_TRUE(m_owner->Ok());
    m_dir = zorv::test::MakeTempDir("fields");
    ::setenv("ZORV_DRIVE_C", m_dir.c_str(), 1);  // where "c:\\QelTmp.Tmp" goes
  }
  void TearDown() override {
    ZORV_Close();
    ::unsetenv("ZORV_DRIVE_C");
    t::ResetDevices();
    vc::ResetSettings();
  }

  zorv::test::XvfbSession m_xvfb{1024, 768, 24};
  std::unique_ptr<zorv::test::OwnerWindow> m_owner;
  std::string m_dir;
};

}  // namespace

TEST_F(LibraryFields, RecordingsKeepTheFieldsThePreviewShowsOnePicture) {
  struct Case {
    const char* name;
    int standard;  // ZORV_SetVideoFormat code: 1 NTSC, 3 PAL, 6 SECAM
    int width, height;
    bool interlaced;
  };
  const Case cases[] = {
      {"PAL full height", 3, 704, 576, true},  {"NTSC full height", 1, 704, 480, true},
      {"SECAM full height", 6, 704, 576, true}, {"PAL half height", 3, 352, 288, false},
      {"NTSC half height", 1, 352, 240, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The standard, then a library built for it (as the program does after
    // Video Source).
    ZORV_Init(m_owner->Id(), c.width, c.height);
    ASSERT_EQ(ZORV_SetVideoFormat(c.standard), 1);
    ZORV_Close();
    ZORV_Init(m_owner->Id(), c.width, c.height);
    ZORV_RECT rect{0, 0, c.width, c.height};  // one screen pixel per picture pixel
    ASSERT_EQ(ZORV_PaintOverlay(&rect), 1);

    // The live picture: two moments of it, a few frames apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto first = zorv::test::Screenshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    auto second = zorv::test::Screenshot();
    ASSERT_TRUE(first && second);
    int ox, oy;
    m_owner->RootOrigin(&ox, &oy);
    auto onScreen = [&](const zorv::test::RgbImage& img) {
      return Pixels{img.rgb.data() + (size_t(oy) * img.width + ox) * 3, c.width, c.height, size_t(img.width) * 3};
    };
    // Below the counters (they change every frame but stand still in each).
    const double live =
        CombWhereMoving(onScreen(*first), onScreen(*second), 0, c.height / 5, c.width, c.height * 4 / 5 - 2);

    // Three still frames (ImageMagick reads the bitmaps): copies of the frames
    // as the card gave them. Pairs of them show what moves; the flash of one
    // frame a second hides much of the picture, so the best pair counts.
    std::optional<zorv::test::RgbImage> stills[3];
    for (auto& still : stills) {
      ASSERT_EQ(ZORV_StopOverlay(0), 1);
      const std::string ppm = m_dir + "/still.ppm";
      ASSERT_EQ(zorv::test::RunTool({"convert", m_dir + "/QelTmp.Tmp", ppm}), 0);
      still = zorv::test::RgbImage::LoadPpm(ppm);
      ASSERT_TRUE(still);
      ASSERT_EQ(still->width, c.width);
      ASSERT_EQ(ZORV_PaintOverlay(&rect), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(130));
    }
    auto whole = [&](const zorv::test::RgbImage& img) {
      return Pixels{img.rgb.data(), img.width, img.height, size_t(img.width) * 3};
    };
    double still = 0;
    for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}})
      still = std::max(still, CombWhereMoving(whole(*stills[a]), whole(*stills[b]), 0, c.height / 5, c.width,
                                              c.height * 4 / 5 - 2));

    // A short recording, decoded by ffmpeg.
    const std::string file = m_dir + "/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "-" +
                             std::to_string(c.standard) + ".avi";
    ASSERT_EQ(ZORV_CaptureVideo(file.c_str(), 0, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ZORV_CaptureStop();
    ZORV_Close();

    avi_test::Probe probe = avi_test::ProbeFile(file);
    ASSERT_EQ(probe.status, 0) << probe.other;
    const avi_test::CommandResult aspect = avi_test::RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries stream=display_aspect_ratio -of csv=p=0 " +
        avi_test::Quote(file));
    EXPECT_EQ(aspect.out, "4:3\n") << "every analog frame is a 4:3 picture";

    const std::string raw = avi_test::DecodeFrames(file, 8);
    const size_t frameBytes = size_t(c.width) * c.height * 3;
    ASSERT_GE(raw.size(), frameBytes * 8);
    double recorded = 0;
    for (int i = 2; i < 7; ++i) {
      const auto* base = reinterpret_cast<const uint8_t*>(raw.data());
      Pixels a{base + frameBytes * i, c.width, c.height, size_t(c.width) * 3};
      Pixels b{base + frameBytes * (i + 1), c.width, c.height, size_t(c.width) * 3};
      recorded = std::max(recorded, CombWhereMoving(a, b, 0, c.height / 5, c.width, c.height * 4 / 5 - 2));
    }

    // A progressive picture's sharp edges measure 0.5, woven fields 5 to 7; the
    // live picture measured 0.4 deinterlaced and 5.5 to 6.2 without.
    if (c.interlaced) {
      EXPECT_GT(recorded, 1.2) << "the recorded frames hold both fields as the card gave them";
      EXPECT_GT(still, 1.2) << "a still frame is a copy of the frame";
      EXPECT_LT(live, 0.8) << "the preview shows one moment, not two woven fields";
    } else {
      EXPECT_LT(recorded, 0.8);
      EXPECT_LT(still, 0.8);
      EXPECT_LT(live, 0.8);
    }
  }
}
