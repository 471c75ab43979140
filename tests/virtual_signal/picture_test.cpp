// The virtual card's picture: inputs that look different, colour controls
// that visibly act, motion every frame, the flash on the frames that hold a
// whole second, and rows written exactly where they belong.
#include "platform/devices/virtual/signal/picture.h"
#include "platform/devices/virtual/signal/sync_marks.h"

#include <gtest/gtest.h>

#include "support/comb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace platform::devices::virtual_signal;

constexpr int kW = 352, kH = 288;

struct Picture {
  int w = kW, h = kH, stride = kW * 3;
  std::vector<uint8_t> px;
  // Pixel at picture row y (0 = top) of a bottom-up buffer.
  const uint8_t* At(int x, int y) const { return &px[size_t(h - 1 - y) * stride + 3 * x]; }
};

Picture Render(const PictureParams& p, int w = kW, int h = kH) {
  Picture pic;
  pic.w = w, pic.h = h, pic.stride = w * 3;
  pic.px.assign(size_t(pic.stride) * h, 0);
  RenderPicture(p, pic.px.data(), w, h, pic.stride);
  return pic;
}

PictureParams Frame(VideoInput in, int64_t n = 10) {
  PictureParams p;
  p.input = in;
  p.frameNumber = n;
  p.streamTime = FrameStartTime(n, 25);
  return p;
}

double Luma(const uint8_t* p) { return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]; }

// Statistics below the text overlay (top fifth), so they speak of the picture.
struct Stats {
  double meanLuma = 0, lumaSpread = 0, meanChroma = 0;
};

Stats Measure(const Picture& pic) {
  Stats s;
  double sum = 0, sq = 0, chroma = 0;
  int n = 0;
  for (int y = pic.h / 5; y < pic.h; ++y)
    for (int x = 0; x < pic.w; ++x, ++n) {
      const uint8_t* p = pic.At(x, y);
      const double l = Luma(p);
      sum += l, sq += l * l;
      chroma += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
    }
  s.meanLuma = sum / n;
  s.lumaSpread = std::sqrt(std::max(0.0, sq / n - s.meanLuma * s.meanLuma));
  s.meanChroma = chroma / n;
  return s;
}

double RegionDiff(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
  double d = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n)
      for (int k = 0; k < 3; ++k) d += std::abs(int(a.At(x, y)[k]) - int(b.At(x, y)[k]));
  return d / (3.0 * n);
}

double MeanAbsDiff(const Picture& a, const Picture& b, int fromRow = 0) { return RegionDiff(a, b, 0, fromRow, a.w, a.h); }

TEST(Picture, InputsLookClearlyDifferent) {
  PictureParams noSignal = Frame(VideoInput::Tuner);
  noSignal.tunerHasSignal = false;
  const std::pair<const char*, Picture> pics[] = {{"S-Video", Render(Frame(VideoInput::SVideo))},
                                                  {"Composite", Render(Frame(VideoInput::Composite))},
                                                  {"Tuner", Render(Frame(VideoInput::Tuner))},
                                                  {"no signal", Render(noSignal)}};
  for (size_t i = 0; i < std::size(pics); ++i)
    for (size_t j = i + 1; j < std::size(pics); ++j)
      EXPECT_GT(MeanAbsDiff(pics[i].second, pics[j].second), 40.0) << pics[i].first << " vs " << pics[j].first;
}

TEST(Picture, ColourControlsVisiblyAct) {
  for (VideoInput in : {VideoInput::SVideo, VideoInput::Composite}) {
    const PictureParams base = Frame(in);
    const Picture neutral = Render(base);
    const Stats n = Measure(neutral);
    auto with = [&](int PictureParams::*field, int value) {
      PictureParams p = base;
      p.*field = value;
      return Render(p);
    };
    // The application's default (128 * 39) is as good as neutral.
    EXPECT_LT(MeanAbsDiff(with(&PictureParams::brightness, 4992), neutral), 2.0);

    const Stats dark = Measure(with(&PictureParams::brightness, 0));
    const Stats bright = Measure(with(&PictureParams::brightness, 9945));
    EXPECT_LT(dark.meanLuma, n.meanLuma - 50);
    EXPECT_GT(bright.meanLuma, n.meanLuma + 50);

    // Contrast scales luma around mid-grey: none leaves flat grey, a quarter
    // flattens, the top (twice the swing) clips into a strongly changed picture.
    const Stats flat = Measure(with(&PictureParams::contrast, 0));
    const Stats soft = Measure(with(&PictureParams::contrast, 2500));
    EXPECT_LT(flat.lumaSpread, 3.0);
    EXPECT_NEAR(flat.meanLuma, 128, 3);
    EXPECT_LT(soft.lumaSpread, n.lumaSpread * 0.7);
    EXPECT_GT(MeanAbsDiff(with(&PictureParams::contrast, 10000), neutral), 20.0);

    const Stats grey = Measure(with(&PictureParams::saturation, 0));
    const Stats vivid = Measure(with(&PictureParams::saturation, 10000));
    EXPECT_LT(grey.meanChroma, 2.0);
    EXPECT_GT(vivid.meanChroma, n.meanChroma * 1.3);

    // Hue turns colours without touching grey: a large change in the picture,
    // none in the grey step strip at the bottom of the bars.
    const Picture turned = with(&PictureParams::hue, 7500);
    EXPECT_GT(MeanAbsDiff(turned, neutral, kH / 5), 25.0);
    if (in == VideoInput::SVideo) {
      EXPECT_LT(MeanAbsDiff(turned, neutral, kH * 4 / 5), 1.0);
    }
  }
}

// Full height at 704 x 576 (625 lines, top field first) and 704 x 480
// (525 lines, bottom field first): the first field is the frame's own
// picture, the second shows what moves half a frame later; counter, time and
// flash belong to the frame and stand the same in both.
TEST(Picture, InterlacedFramesHoldTwoFieldsHalfAFrameApart) {
  struct Case {
    VideoInput input;
    FieldOrder order;
    int h;
  };
  const Case cases[] = {{VideoInput::SVideo, FieldOrder::TopFirst, 576},
                        {VideoInput::Composite, FieldOrder::TopFirst, 576},
                        {VideoInput::Tuner, FieldOrder::TopFirst, 576},
                        {VideoInput::SVideo, FieldOrder::BottomFirst, 480},
                        {VideoInput::Composite, FieldOrder::BottomFirst, 480},
                        {VideoInput::Tuner, FieldOrder::BottomFirst, 480}};
  constexpr int w = 704;
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + std::to_string(int(c.input)) + ", " + std::to_string(c.h) + " lines");
    for (bool flash : {false, true}) {
      PictureParams p = Frame(c.input, 25);
      p.flash = flash;
      const Picture now = Render(p, w, c.h);
      PictureParams next = Frame(c.input, 26);
      next.flash = flash;
      const Picture later = Render(next, w, c.h);
      p.fields = c.order;
      const Picture both = Render(p, w, c.h);
      const int firstParity = c.order == FieldOrder::TopFirst ? 0 : 1;
      int firstDiffers = 0, secondLikeNow = 0, secondLikeNext = 0, rowsOfSecond = 0;
      for (int y = 0; y < c.h; ++y) {
        const bool same = std::equal(both.At(0, y), both.At(0, y) + w * 3, now.At(0, y));
        if ((y & 1) == firstParity) {
          firstDiffers += !same;
        } else {
          ++rowsOfSecond;
          secondLikeNow += same;
          secondLikeNext += std::equal(both.At(0, y), both.At(0, y) + w * 3, later.At(0, y));
        }
      }
      EXPECT_EQ(firstDiffers, 0) << "the first field is the frame's own picture";
      EXPECT_LT(secondLikeNow, rowsOfSecond) << "the second field moved on";
      EXPECT_LT(secondLikeNext, rowsOfSecond) << "but not a whole frame";
      // The counter box (top left) and the flash band are the frame's.
      EXPECT_EQ(RegionDiff(both, now, 0, 0, w / 4, c.h / 10), 0);
      if (flash) {
        EXPECT_EQ(RegionDiff(both, now, 0, c.h / 2, w, c.h * 9 / 10), 0) << "flash in both fields";
      }

      // The comb: woven fields differ from line to line where the picture moves.
      auto luma = [](const Picture& pic) { return [&pic](int x, int y) { return Luma(pic.At(x, y)); }; };
      auto moving = [&](int x, int y) {
        for (int k = 0; k < 3; ++k)
          if (!std::equal(now.At(x, y + k), now.At(x, y + k) + 3, later.At(x, y + k))) return true;
        return false;
      };
      // (Sharp edges of a progressive picture give 0.5; woven fields 1.3 to 6.)
      EXPECT_GT(zorv::test::CombRatio(luma(both), 0, c.h / 5, w, c.h * 4 / 5, moving), 1.2);
      EXPECT_LT(zorv::test::CombRatio(luma(now), 0, c.h / 5, w, c.h * 4 / 5, moving), 0.75);
    }
  }
}

TEST(Picture, SomethingMovesEveryFrame) {
  PictureParams noSignal = Frame(VideoInput::Tuner);
  noSignal.tunerHasSignal = false;
  for (PictureParams p : {Frame(VideoInput::SVideo), Frame(VideoInput::Composite), Frame(VideoInput::Tuner), noSignal}) {
    for (int64_t n : {0, 1, 2, 49, 50, 1000}) {
      p.frameNumber = n;
      p.streamTime = FrameStartTime(n, 25);
      const Picture a = Render(p);
      p.frameNumber = n + 1;
      p.streamTime = FrameStartTime(n + 1, 25);
      const Picture b = Render(p);
      // Below the counters: the moving object itself changed place.
      EXPECT_GT(MeanAbsDiff(a, b, kH / 5), 0.2) << "input " << int(p.input) << " frame " << n;
      // And so did the counter in the top-left box.
      EXPECT_GT(RegionDiff(a, b, 0, 0, kW / 2, kH / 10), 0.5) << "input " << int(p.input) << " frame " << n;
    }
  }
}

// Frames whose span [start, next start) holds a whole second flash: at
// 25 fps every 25th frame from 0; at 29.97 fps (30000/1001) the frame
// holding the second, which drifts by one frame every 1000/1.001 frames.
TEST(Picture, FlashOnTheFramesHoldingEachSecond) {
  EXPECT_EQ(FrameStartTime(1, 25), 400000);
  EXPECT_EQ(FrameStartTime(1, 29.97), 333666);
  EXPECT_EQ(FrameStartTime(30000, 29.97), 10010000000);
  struct Case {
    double fps;
    int64_t frame;
    bool flash;
  } cases[] = {{25, 0, true},     {25, 1, false},    {25, 24, false},   {25, 25, true},  {25, 26, false},
               {25, 90000, true}, {29.97, 0, true},  {29.97, 1, false}, {29.97, 29, true}, {29.97, 30, false},
               {29.97, 59, true}, {29.97, 60, false}, {30, 30, true},    {30, 29, false}};
  for (const Case& c : cases) EXPECT_EQ(FrameHasFlash(c.frame, c.fps), c.flash) << c.fps << " fps frame " << c.frame;

  // Over ten minutes exactly one flash per second, each on the frame whose
  // span holds that second.
  for (double fps : {25.0, 29.97}) {
    int64_t flashes = 0;
    int64_t n = 0;
    // Every frame starting before 600 s; at 29.97 fps the last of them holds
    // second 600 as well.
    for (; FrameStartTime(n, fps) < 600 * 10'000'000LL; ++n) {
      if (!FrameHasFlash(n, fps)) continue;
      const int64_t start = FrameStartTime(n, fps), stop = FrameStartTime(n + 1, fps);
      ASSERT_LE(start, flashes * 10'000'000LL) << fps;
      ASSERT_GT(stop, flashes * 10'000'000LL) << fps;
      ++flashes;
    }
    EXPECT_EQ(flashes, fps == 25.0 ? 600 : 601) << fps;
  }
}

TEST(Picture, TimecodeNumbersFramesWithinEachSecond) {
  struct Case {
    int64_t time;
    double fps;
    const char* text;
  } cases[] = {
      {0, 25, "00:00:00:00"},
      {9'600'000, 25, "00:00:00:24"},
      {10'000'000, 25, "00:00:01:00"},
      {(3600LL * 99 + 59 * 60 + 59) * 10'000'000 + 24 * 400'000, 25, "99:59:59:24"},
      {29 * 333'667, 29.97, "00:00:00:29"},
      {30 * 333'667, 29.97, "00:00:01:00"},
      {-5, 25, "00:00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Timecode(c.time, c.fps), c.text) << c.time;

  // Within a second the frame number counts up by one from 0, and the
  // seconds follow the start time: for an hour of start times on the exact
  // grid (FrameStartTime), and for five minutes of a whole 333667 per frame
  // (a third of a unit late per frame: after some six minutes a frame's start
  // crosses into the next second ahead of the grid and its number repeats).
  for (double fps : {25.0, 29.97}) {
    for (bool roundedUp : {false, true}) {
      const int64_t frames = roundedUp ? 300 * 30 : 3600 * 30;
      int64_t lastSecond = -1, lastFrame = -1;
      for (int64_t n = 0; n < frames; ++n) {
        const int64_t t = roundedUp && fps != 25.0 ? n * 333'667 : FrameStartTime(n, fps);
        const std::string tc = Timecode(t, fps);
        const int64_t second = t / 10'000'000;
        const int64_t frame = std::stoll(tc.substr(9));
        ASSERT_EQ(std::stoll(tc.substr(0, 2)) * 3600 + std::stoll(tc.substr(3, 2)) * 60 + std::stoll(tc.substr(6, 2)),
                  second) << tc;
        ASSERT_EQ(frame, second == lastSecond ? lastFrame + 1 : 0) << fps << " fps frame " << n << " " << tc;
        lastSecond = second, lastFrame = frame;
      }
    }
  }
}

// Three seconds of pictures as a filter makes them: the flash shows in the
// mean luma on exactly the second frames, whatever the input and colours.
TEST(Picture, FlashesFoundAtWholeSeconds) {
  for (VideoInput in : {VideoInput::SVideo, VideoInput::Composite, VideoInput::Tuner}) {
    for (int brightness : {0, 5000, 8000}) {
      PictureParams p = Frame(in);
      p.tunerHasSignal = false;  // snow for the tuner: the hardest case
      p.brightness = brightness;
      std::vector<double> luma;
      Picture pic;
      pic.w = 160, pic.h = 120, pic.stride = 160 * 3 + 4;
      pic.px.resize(size_t(pic.stride) * pic.h);
      for (int64_t n = 0; n < 75; ++n) {
        p.frameNumber = n;
        p.streamTime = FrameStartTime(n, 25);
        p.flash = FrameHasFlash(n, 25.0);
        RenderPicture(p, pic.px.data(), pic.w, pic.h, pic.stride);
        luma.push_back(MeanLuma(pic.px.data(), pic.w, pic.h, pic.stride));
      }
      const std::vector<double> found = FindFlashes(luma, 25.0);
      EXPECT_EQ(found, (std::vector<double>{0.0, 1.0, 2.0})) << "input " << int(in) << " brightness " << brightness;
    }
  }
}

TEST(Picture, WritesOnlyItsRowsAtAnySize) {
  struct Case {
    int w, h, pad;
  } cases[] = {{16, 16, 0}, {17, 19, 3}, {33, 16, 1}, {160, 120, 0}, {704, 480, 4}, {720, 576, 0}, {15, 40, 2}};
  PictureParams noSignal = Frame(VideoInput::Tuner);
  noSignal.tunerHasSignal = false;
  for (const Case& c : cases) {
    for (PictureParams p : {Frame(VideoInput::SVideo), Frame(VideoInput::Composite), noSignal}) {
      p.flash = true;
      const int stride = c.w * 3 + c.pad;
      std::vector<uint8_t> buf(size_t(stride) * c.h + 32, 0x77);
      RenderPicture(p, buf.data(), c.w, c.h, stride);
      for (int y = 0; y < c.h; ++y)
        for (int k = 0; k < c.pad; ++k) ASSERT_EQ(buf[size_t(y) * stride + c.w * 3 + k], 0x77) << c.w << "x" << c.h;
      for (size_t i = size_t(stride) * c.h; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x77) << c.w << "x" << c.h;
    }
  }
}

// One renderer fed changing settings gives what a fresh one gives: its cache
// follows every setting that shapes the background.
TEST(Picture, CachedBackgroundFollowsEverySetting) {
  std::vector<PictureParams> seq;
  PictureParams p = Frame(VideoInput::SVideo);
  seq.push_back(p);
  p.brightness = 100, seq.push_back(p);
  p.contrast = 9000, seq.push_back(p);
  p.hue = 2000, seq.push_back(p);
  p.saturation = 300, seq.push_back(p);
  p.input = VideoInput::Composite, seq.push_back(p);
  p.input = VideoInput::Tuner, seq.push_back(p);
  p.tunerHasSignal = false, seq.push_back(p);
  p.tunerHasSignal = true, seq.push_back(p);
  PictureRenderer shared;
  for (size_t i = 0; i < seq.size(); ++i) {
    for (int size : {0, 1}) {
      const int w = size ? 200 : kW, h = size ? 150 : kH;
      std::vector<uint8_t> a(size_t(w) * 3 * h), b(a.size());
      shared.Render(seq[i], a.data(), w, h, w * 3);
      PictureRenderer fresh;
      fresh.Render(seq[i], b.data(), w, h, w * 3);
      ASSERT_EQ(a, b) << "step " << i << " size " << w;
    }
  }
}

// A pool's buffers come back in no fixed order, some after a long rest,
// some across a change of settings or input: drawn over, each still holds
// exactly the picture of its own frame, row padding untouched, whatever it
// held before.
TEST(Picture, BuffersDrawnOverHoldTheWholePictureOfTheirFrame) {
  struct Step {
    int64_t frames;
    VideoInput input;
    bool signal;
    int brightness;
  } steps[] = {{40, VideoInput::SVideo, true, kProcAmpNeutral},
               {30, VideoInput::Composite, true, kProcAmpNeutral},
               {30, VideoInput::Composite, true, 7000},
               {30, VideoInput::Tuner, true, 7000},
               {10, VideoInput::Tuner, false, 7000},
               {30, VideoInput::Tuner, true, 7000},
               {30, VideoInput::SVideo, true, kProcAmpNeutral}};
  for (FieldOrder fields : {FieldOrder::Progressive, FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
    for (int size : {0, 1}) {
      const int w = size ? 720 : 176, h = size ? 576 : 144, stride = w * 3 + 2;
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " fields " + std::to_string(int(fields)));
      PictureRenderer pooled, fresh;
      std::vector<std::vector<uint8_t>> pool(4, std::vector<uint8_t>(size_t(stride) * h, 0x5A));
      std::vector<uint8_t> whole(pool[0].size(), 0x5A);
      uint32_t order = 12345;
      int64_t n = 0;
      for (const Step& st : steps) {
        for (int64_t i = 0; i < st.frames; ++i) {
          // A frame number that jumps now and then, as a late stream skips.
          n += (i % 11 == 10) ? 3 : 1;
          PictureParams p = Frame(st.input, n);
          p.tunerHasSignal = st.signal;
          p.brightness = st.brightness;
          p.fields = fields;
          p.flash = FrameHasFlash(n, 25.0);
          // Mostly the first two buffers, the others now and then.
          order = order * 1103515245u + 12345u;
          const uint32_t r = (order >> 16) % 10;
          std::vector<uint8_t>& buf = pool[r < 4 ? 0 : r < 8 ? 1 : r < 9 ? 2 : 3];
          pooled.RenderOver(p, buf.data(), w, h, stride);
          fresh.Render(p, whole.data(), w, h, stride);
          ASSERT_EQ(buf, whole) << "frame " << n;
        }
      }
    }
  }
}

}  // namespace
