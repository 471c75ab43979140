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
#include <cstring>
#include <optional>
#include <utility>
#include <vector>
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

// The comb of `a` where it differs from both `b` and `c` (other moments of
// the same stream): where a's own moving parts are. A difference from one
// moment alone also takes in where that moment's moving parts were, which
// in `a` is the standing picture (the zone plate's rings measure as a
// progressive picture), and more of it the farther apart the moments are.
// The white flash band of one frame a second is left out: it comes and
// goes, but in both fields alike. -1 when too little moved to measure.
double CombWhereMoving(const Pixels& a, const Pixels& b, const Pixels& c, int x0, int y0, int w, int h) {
  int moving = 0;
  auto differs = [&](int x, int y) {
    bool fromB = false, fromC = false;
    for (int k = 0; k < 3; ++k) {
      const double la = a.Luma(x, y + k), lb = b.Luma(x, y + k), lc = c.Luma(x, y + k);
      if (la > 250 || lb > 250 || lc > 250) return false;
      fromB = fromB || std::abs(la - lb) > 8;
      fromC = fromC || std::abs(la - lc) > 8;
    }
    moving += fromB && fromC;
    return fromB && fromC;
  };
  const double ratio = zorv::test::CombRatio([&](int x, int y) { return a.Luma(x, y); }, x0, y0, w, h, differs);
  return moving >= 200 ? ratio : -1;
}

// The largest comb of any of `pictures` (three or more) against the ones
// before and after it (a picture with the flash in it measures less).
double LargestComb(const std::vector<Pixels>& pictures, int width, int height) {
  double best = -1;
  const size_t n = pictures.size();
  for (size_t i = 0; i < n && n >= 3; ++i)
    best = std::max(best, CombWhereMoving(pictures[i], pictures[(i + n - 1) % n], pictures[(i + 1) % n], 0,
                                          height / 5, width, height * 4 / 5 - 2));
  return best;
}

// Takes pictures with `take` until `count` of them differ each from the one
// before, or ten seconds pass (a slow machine may show a frame for long).
template <class Take>
std::vector<zorv::test::RgbImage> DistinctPictures(int count, Take take) {
  std::vector<zorv::test::RgbImage> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (int(out.size()) < count && std::chrono::steady_clock::now() < until) {
    std::optional<zorv::test::RgbImage> img = take();
    if (img && (out.empty() || img->rgb != out.back().rgb)) out.push_back(std::move(*img));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  return out;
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

    // The live picture: three moments of it, on the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int ox, oy;
    m_owner->RootOrigin(&ox, &oy);
    auto shots = DistinctPictures(3, [&]() -> std::optional<zorv::test::RgbImage> {
      auto shot = zorv::test::Screenshot();
      if (!shot) return std::nullopt;
      zorv::test::RgbImage video{c.width, c.height, {}};
      for (int y = 0; y < c.height; ++y) {
        const uint8_t* row = &shot->rgb[(size_t(oy + y) * shot->width + ox) * 3];
        video.rgb.insert(video.rgb.end(), row, row + size_t(c.width) * 3);
      }
      return video;
    });
    ASSERT_EQ(shots.size(), 3u) << "the live picture moves";

    // Three still frames (ImageMagick reads the bitmaps): copies of the frames
    // as the card gave them.
    auto stills = DistinctPictures(3, [&]() -> std::optional<zorv::test::RgbImage> {
      if (ZORV_StopOverlay(0) != 1) return std::nullopt;
      const std::string ppm = m_dir + "/still.ppm";
      std::optional<zorv::test::RgbImage> still;
      if (zorv::test::RunTool({"convert", m_dir + "/QelTmp.Tmp", ppm}) == 0) still = zorv::test::RgbImage::LoadPpm(ppm);
      ZORV_PaintOverlay(&rect);
      if (still && (still->width != c.width || still->height != c.height)) still.reset();
      return still;
    });
    ASSERT_EQ(stills.size(), 3u) << "still frames of the moving picture";
    auto whole = [](const std::vector<zorv::test::RgbImage>& images) {
      std::vector<Pixels> out;
      for (const auto& img : images) out.push_back({img.rgb.data(), img.width, img.height, size_t(img.width) * 3});
      return out;
    };
    const double live = LargestComb(whole(shots), c.width, c.height);
    const double still = LargestComb(whole(stills), c.width, c.height);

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

    // Six different pictures after the first two: a frame the card dropped
    // on a loaded machine is its predecessor again, which shows no motion.
    const std::string raw = avi_test::DecodeFrames(file, 20);
    const size_t frameBytes = size_t(c.width) * c.height * 3;
    ASSERT_GE(raw.size(), frameBytes * 8);
    std::vector<Pixels> frames;
    for (size_t i = 2; i < raw.size() / frameBytes && frames.size() < 6; ++i) {
      const char* frame = raw.data() + frameBytes * i;
      if (std::memcmp(frame, frame - frameBytes, frameBytes) != 0)
        frames.push_back({reinterpret_cast<const uint8_t*>(frame), c.width, c.height, size_t(c.width) * 3});
    }
    ASSERT_GE(frames.size(), 3u) << "the recording holds different pictures";
    const double recorded = LargestComb(frames, c.width, c.height);
    ASSERT_GE(live, 0) << "the live picture moved between the screenshots";
    ASSERT_GE(still, 0) << "the picture moved between the stills";
    ASSERT_GE(recorded, 0) << "the picture moved between the recorded frames";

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
