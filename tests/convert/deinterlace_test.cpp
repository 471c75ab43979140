// The renderer's deinterlacer on the virtual card's woven frames: the first
// field passes untouched in every row order and field order, what moves
// loses its comb, what stands still keeps the detail of both fields.
#include "platform/media/convert/deinterlace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/devices/virtual/signal/picture.h"
#include "platform/media/convert/convert.h"
#include "support/comb.h"

namespace {

using platform::media::convert::Deinterlacer;
namespace vsig = platform::devices::virtual_signal;

constexpr int kW = 352, kH = 576;  // full height, narrow to keep the test quick

struct Frames {
  std::vector<uint8_t> woven, truth;  // bottom-up BGR24
};

// Frame n of the card's picture, woven from two fields, and its first
// field's moment drawn whole.
Frames Make(vsig::VideoInput input, int64_t n, vsig::FieldOrder order) {
  vsig::PictureRenderer r;
  vsig::PictureParams p;
  p.input = input;
  p.frameNumber = n;
  p.streamTime = vsig::FrameStartTime(n, 25);
  Frames f;
  f.truth.resize(size_t(kW) * 3 * kH);
  f.woven.resize(f.truth.size());
  r.Render(p, f.truth.data(), kW, kH, kW * 3);
  p.fields = order;
  r.Render(p, f.woven.data(), kW, kH, kW * 3);
  return f;
}

// Converts a bottom-up BGR24 frame to `bpp` bytes a pixel in the given row order.
std::vector<uint8_t> Layout(const std::vector<uint8_t>& bgr, int bpp, bool bottomUp) {
  std::vector<uint8_t> out(size_t(kW) * bpp * kH, 0x7F);
  for (int m = 0; m < kH; ++m) {
    const uint8_t* src = &bgr[size_t(bottomUp ? m : kH - 1 - m) * kW * 3];
    for (int x = 0; x < kW; ++x) std::copy_n(src + 3 * x, 3, &out[(size_t(m) * kW + x) * bpp]);
  }
  return out;
}

double Luma(const std::vector<uint8_t>& img, int bpp, bool bottomUp, int x, int y) {
  const uint8_t* p = &img[(size_t(bottomUp ? kH - 1 - y : y) * kW + x) * bpp];
  return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
}

}  // namespace

TEST(Deinterlacer, FirstFieldPassesAndMotionLosesItsComb) {
  struct Case {
    vsig::FieldOrder order;
    bool bottomUp;
    int bpp;
  } cases[] = {{vsig::FieldOrder::TopFirst, true, 3},     {vsig::FieldOrder::BottomFirst, true, 3},
               {vsig::FieldOrder::TopFirst, false, 3},    {vsig::FieldOrder::BottomFirst, false, 3},
               {vsig::FieldOrder::BottomFirst, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order == vsig::FieldOrder::TopFirst ? "top" : "bottom") + " first, " +
                 (c.bottomUp ? "bottom-up, " : "top-down, ") + std::to_string(c.bpp) + " bytes");
    const bool topFirst = c.order == vsig::FieldOrder::TopFirst;
    Deinterlacer d;
    std::vector<uint8_t> out(size_t(kW) * c.bpp * kH);
    for (int64_t n = 30; n < 34; ++n) {
      const Frames f = Make(vsig::VideoInput::SVideo, n, c.order);
      const auto in = Layout(f.woven, c.bpp, c.bottomUp);
      const auto truth = Layout(f.truth, c.bpp, c.bottomUp);
      const auto next = Layout(Make(vsig::VideoInput::SVideo, n + 1, c.order).truth, c.bpp, c.bottomUp);
      ASSERT_TRUE(d.Process({in.data(), kW, kH, kW * c.bpp, c.bpp, c.bottomUp}, topFirst, out.data(), kW * c.bpp));
      int changed = 0;
      for (int y = topFirst ? 0 : 1; y < kH; y += 2) {
        const size_t m = size_t(c.bottomUp ? kH - 1 - y : y) * kW * c.bpp;
        changed += !std::equal(&out[m], &out[m] + kW * c.bpp, &in[m]);
      }
      EXPECT_EQ(changed, 0) << "frame " << n << ": the first field's rows pass as they came";
      // Where the picture moves (truth against the next frame), the output
      // combs no more than a progressive picture does.
      auto moving = [&](int x, int y) {
        for (int k = 0; k < 3; ++k)
          if (Luma(truth, c.bpp, c.bottomUp, x, y + k) != Luma(next, c.bpp, c.bottomUp, x, y + k)) return true;
        return false;
      };
      auto lumaOf = [&](const std::vector<uint8_t>& img) {
        return [&](int x, int y) { return Luma(img, c.bpp, c.bottomUp, x, y); };
      };
      const double woven = zorv::test::CombRatio(lumaOf(in), 0, kH / 5, kW, kH * 4 / 5, moving);
      const double shown = zorv::test::CombRatio(lumaOf(out), 0, kH / 5, kW, kH * 4 / 5, moving);
      EXPECT_GT(woven, 1.2);
      EXPECT_LT(shown, 0.75) << "frame " << n;
    }
  }
}

// Still stripes two lines high, which each field alone cannot show (every
// rebuilt line lies between a dark and a light one): after the first frame,
// which has only the first field to go by, the still picture shows whole.
TEST(Deinterlacer, StillPicturesKeepBothFields) {
  std::vector<uint8_t> in(size_t(kW) * 3 * kH), out(in.size());
  for (int m = 0; m < kH; ++m) std::fill_n(&in[size_t(m) * kW * 3], kW * 3, m % 4 < 2 ? 40 : 200);
  Deinterlacer d;
  ASSERT_TRUE(d.Process({in.data(), kW, kH, kW * 3, 3, false}, true, out.data(), kW * 3));
  EXPECT_NE(out, in) << "nothing earlier: the second field is interpolated";
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(d.Process({in.data(), kW, kH, kW * 3, 3, false}, true, out.data(), kW * 3));
    EXPECT_EQ(out, in) << "frame " << frame + 1;
  }
  // A new size starts afresh.
  ASSERT_TRUE(d.Process({in.data(), kW / 2, kH, kW * 3, 3, false}, true, out.data(), kW * 3));
  EXPECT_FALSE(std::equal(out.begin() + kW * 3, out.begin() + kW * 3 + kW / 2 * 3, in.begin() + kW * 3));
}

TEST(Deinterlacer, RefusesUnusablePictures) {
  std::vector<uint8_t> buf(64 * 3 * 8);
  Deinterlacer d;
  struct Case {
    const char* what;
    Deinterlacer::Picture in;
    int outStride;
  } cases[] = {{"no data", {nullptr, 64, 8, 192, 3, false}, 192},
               {"no width", {buf.data(), 0, 8, 192, 3, false}, 192},
               {"stride short of a row", {buf.data(), 64, 8, 191, 3, false}, 192},
               {"output stride short", {buf.data(), 64, 8, 192, 3, false}, 100},
               {"five bytes a pixel", {buf.data(), 16, 8, 192, 5, false}, 192}};
  for (const Case& c : cases) EXPECT_FALSE(d.Process(c.in, true, buf.data(), c.outStride)) << c.what;
  // One line high: nothing to rebuild from, passed as it is.
  std::vector<uint8_t> one(64 * 3, 9), dst(64 * 3);
  EXPECT_TRUE(d.Process({one.data(), 64, 1, 192, 3, false}, false, dst.data(), 192));
  EXPECT_EQ(dst, one);
}

// The vector paths rebuild what the plain one does, to within the rounding
// of their 16-bit products, in every layout, over moving pictures whose width
// leaves a tail past the last whole block (and in pictures short enough that
// every line sits near an edge).
TEST(Deinterlacer, EveryInstructionSetRebuildsTheSameLines) {
  namespace cv = platform::media::convert;
  const cv::SimdLevel best = cv::CurrentSimdLevel();
  struct Size {
    int width, height;
  };
  for (Size size : {Size{kW - 3, kH}, Size{kW - 3, 12}})
    for (int bpp : {3, 4}) {
      auto run = [&](cv::SimdLevel level) {
        cv::SetSimdLevel(level);
        Deinterlacer d;
        std::vector<uint8_t> all;
        for (int64_t n = 40; n < 44; ++n) {
          const std::vector<uint8_t> in = Layout(Make(vsig::VideoInput::Composite, n, vsig::FieldOrder::TopFirst).woven, bpp, true);
          std::vector<uint8_t> out(size_t(kW) * bpp * size.height);
          EXPECT_TRUE(d.Process({in.data(), size.width, size.height, kW * bpp, bpp, true}, true, out.data(), kW * bpp));
          if (n > 40) all.insert(all.end(), out.begin(), out.end());
        }
        return all;
      };
      const std::vector<uint8_t> plain = run(cv::SimdLevel::Scalar);
      for (cv::SimdLevel level : {cv::SimdLevel::SSE2, cv::SimdLevel::AVX2}) {
        if (level > best) continue;
        const std::vector<uint8_t> got = run(level);
        ASSERT_EQ(got.size(), plain.size());
        int worst = 0;
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i) {
          const int d = std::abs(int(got[i]) - int(plain[i]));
          worst = std::max(worst, d);
          differing += d != 0;
        }
        EXPECT_LE(worst, 2) << "level " << int(level) << ", " << size.width << "x" << size.height << ", " << bpp << " bytes";
        EXPECT_LT(differing, got.size() / 100) << "level " << int(level);
      }
      cv::SetSimdLevel(best);
    }
}
