// Per-frame cost of the pixel kernels at 704x576 against libswscale doing the
// same conversions on the same frames in the same process, and the cost of
// drawing the virtual card's picture.
//
//   convert_bench [--frames-out DIR] [--rounds N]
//
// --frames-out writes the frames used (yuy2.raw, bgr24.raw) so run.sh can give
// the same frames to the ffmpeg command line.
#include "platform/devices/virtual/signal/picture.h"
#include "platform/media/convert/convert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if ZORV_BENCH_SWSCALE
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

namespace cv = platform::media::convert;
namespace vs = platform::devices::virtual_signal;

constexpr int kW = 704, kH = 576, kFrames = 8;

// Median of `trials` timings of one pass over every frame, per frame, in ms.
double TimePerFrame(int rounds, const std::function<void(int)>& one) {
  std::vector<double> trials;
  for (int t = 0; t < 7; ++t) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
      for (int f = 0; f < kFrames; ++f) one(f);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    trials.push_back(took.count() / (rounds * kFrames));
  }
  std::sort(trials.begin(), trials.end());
  return trials[trials.size() / 2];
}

#if ZORV_BENCH_SWSCALE
void Report(const char* what, double ours, double peer, const char* peerName) {
  std::printf("%-34s ours %7.3f ms/frame  %-22s %7.3f ms/frame  peer/ours %5.2fx\n", what, ours, peerName, peer,
              peer / ours);
}
#endif

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string framesOut;
  int rounds = 25;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames-out") && i + 1 < argc) framesOut = argv[++i];
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--frames-out DIR] [--rounds N]\n", argv[0]);
      return 2;
    }
  }

  // Camera-like frames: the virtual card's pictures (a bar pattern, a
  // gradient, snow) turned into YUY2 by the BT.601 formulas.
  const int bgrStride = kW * 3, yuyStride = kW * 2;
  std::vector<uint8_t> bgr(size_t(bgrStride) * kH * kFrames), yuy2(size_t(yuyStride) * kH * kFrames);
  for (int f = 0; f < kFrames; ++f) {
    vs::PictureParams p;
    p.input = f % 3 == 0 ? vs::VideoInput::SVideo : f % 3 == 1 ? vs::VideoInput::Composite : vs::VideoInput::Tuner;
    p.tunerHasSignal = f % 2 == 0;
    p.frameNumber = f * 7;
    p.streamTime = p.frameNumber * 400000;
    uint8_t* pic = &bgr[size_t(bgrStride) * kH * f];
    vs::RenderPicture(p, pic, kW, kH, bgrStride);
    uint8_t* out = &yuy2[size_t(yuyStride) * kH * f];
    for (int y = 0; y < kH; ++y) {
      const uint8_t* s = pic + size_t(bgrStride) * (kH - 1 - y);  // picture is bottom-up
      uint8_t* d = out + size_t(yuyStride) * y;
      for (int x = 0; x < kW; x += 2) {
        double yy[2], cb = 0, cr = 0;
        for (int k = 0; k < 2; ++k) {
          const double b = s[3 * (x + k)], g = s[3 * (x + k) + 1], r = s[3 * (x + k) + 2];
          yy[k] = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
          cb += (128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255) / 2;
          cr += (128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255) / 2;
        }
        d[2 * x] = uint8_t(yy[0] + 0.5), d[2 * x + 1] = uint8_t(cb + 0.5);
        d[2 * x + 2] = uint8_t(yy[1] + 0.5), d[2 * x + 3] = uint8_t(cr + 0.5);
      }
    }
  }
  if (!framesOut.empty()) {
    // The ffmpeg command line reads top-down frames: write the RGB frames so.
    std::vector<uint8_t> topDown(bgr.size());
    for (int f = 0; f < kFrames; ++f)
      for (int y = 0; y < kH; ++y)
        std::memcpy(&topDown[(size_t(f) * kH + y) * bgrStride], &bgr[(size_t(f) * kH + (kH - 1 - y)) * bgrStride],
                    bgrStride);
    if (!WriteFile(framesOut + "/yuy2.raw", yuy2) || !WriteFile(framesOut + "/bgr24.raw", topDown)) {
      std::fprintf(stderr, "cannot write frames into %s\n", framesOut.c_str());
      return 1;
    }
  }

  std::vector<uint8_t> outRgb(size_t(bgrStride) * kH), out16(size_t(kW) * 2 * kH);
  auto yuyFrame = [&](int f) {
    return cv::ConstFrame(&yuy2[size_t(yuyStride) * kH * f], kW, kH, yuyStride, cv::Format::YUY2, false);
  };
  auto bgrFrame = [&](int f) {
    return cv::ConstFrame(&bgr[size_t(bgrStride) * kH * f], kW, kH, bgrStride, cv::Format::RGB24, false);
  };

  const double oursYuv = TimePerFrame(rounds, [&](int f) {
    cv::Convert(yuyFrame(f), cv::Frame{outRgb.data(), kW, kH, bgrStride, cv::Format::RGB24, true});
  });
  const double oursYuv32 = TimePerFrame(rounds, [&](int f) {
    static std::vector<uint8_t> out32(size_t(kW) * 4 * kH);
    cv::Convert(yuyFrame(f), cv::Frame{out32.data(), kW, kH, kW * 4, cv::Format::RGB32, true});
  });
  const double ours555 = TimePerFrame(rounds, [&](int f) {
    cv::Convert(bgrFrame(f), cv::Frame{out16.data(), kW, kH, kW * 2, cv::Format::RGB555, false});
  });
  const double ours555From16 = TimePerFrame(rounds, [&](int f) {
    cv::Convert(cv::ConstFrame(out16.data(), kW, kH, kW * 2, cv::Format::RGB555, false),
                cv::Frame{outRgb.data(), kW, kH, bgrStride, cv::Format::RGB24, true});
    (void)f;
  });

  static const char* const kLevels[] = {"scalar", "SSE2", "SSSE3", "AVX2"};
  std::printf("frame %dx%d, %d frames x %d rounds, median of 7 trials, kernels use %s\n", kW, kH, kFrames, rounds,
              kLevels[int(cv::CurrentSimdLevel())]);
#if ZORV_BENCH_SWSCALE
  auto swsTime = [&](AVPixelFormat from, int fromStride, const std::vector<uint8_t>& src, AVPixelFormat to,
                     int toStride, std::vector<uint8_t>& dst, int flags) {
    SwsContext* ctx = sws_getContext(kW, kH, from, kW, kH, to, flags, nullptr, nullptr, nullptr);
    if (!ctx) return -1.0;
    const double t = TimePerFrame(rounds, [&](int f) {
      const uint8_t* s[4] = {&src[size_t(fromStride) * kH * f], nullptr, nullptr, nullptr};
      const int ss[4] = {fromStride, 0, 0, 0};
      uint8_t* d[4] = {dst.data(), nullptr, nullptr, nullptr};
      const int ds[4] = {toStride, 0, 0, 0};
      sws_scale(ctx, s, ss, 0, kH, d, ds);
    });
    sws_freeContext(ctx);
    return t;
  };
  // The ffmpeg command line's default flags; at the same size swscale then
  // picks its own unscaled converters where it has them.
  const double swsYuv = swsTime(AV_PIX_FMT_YUYV422, yuyStride, yuy2, AV_PIX_FMT_BGR24, bgrStride, outRgb, SWS_BICUBIC);
  std::vector<uint8_t> out32(size_t(kW) * 4 * kH);
  const double swsYuv32 = swsTime(AV_PIX_FMT_YUYV422, yuyStride, yuy2, AV_PIX_FMT_BGR0, kW * 4, out32, SWS_BICUBIC);
  // fast_bilinear selects swscale's truncating RGB24->555 path (the same
  // result as ours); the default flags dither, which costs more.
  const double sws555 =
      swsTime(AV_PIX_FMT_BGR24, bgrStride, bgr, AV_PIX_FMT_RGB555LE, kW * 2, out16, SWS_FAST_BILINEAR);
  const double sws555Dither = swsTime(AV_PIX_FMT_BGR24, bgrStride, bgr, AV_PIX_FMT_RGB555LE, kW * 2, out16, SWS_BICUBIC);
  std::vector<uint8_t> src16(out16.size() * kFrames);
  for (int f = 0; f < kFrames; ++f) std::memcpy(&src16[out16.size() * f], out16.data(), out16.size());
  const double sws555To24 =
      swsTime(AV_PIX_FMT_RGB555LE, kW * 2, src16, AV_PIX_FMT_BGR24, bgrStride, outRgb, SWS_FAST_BILINEAR);
  Report("YUY2 -> RGB24 (bottom-up)", oursYuv, swsYuv, "swscale");
  Report("YUY2 -> RGB32 (bottom-up)", oursYuv32, swsYuv32, "swscale (bgr0)");
  Report("RGB24 -> RGB555", ours555, sws555, "swscale unscaled");
  Report("RGB24 -> RGB555", ours555, sws555Dither, "swscale dithered");
  Report("RGB555 -> RGB24 (still frames)", ours555From16, sws555To24, "swscale unscaled");
#else
  std::printf("(built without libswscale: no in-process peer)\n");
  std::printf("YUY2 -> RGB24 ours %.3f ms/frame\nYUY2 -> RGB32 ours %.3f ms/frame\n", oursYuv, oursYuv32);
  std::printf("RGB24 -> RGB555 ours %.3f ms/frame\nRGB555 -> RGB24 ours %.3f ms/frame\n", ours555, ours555From16);
#endif
  std::printf("ours-only YUY2->RGB24 %.4f RGB24->RGB555 %.4f\n", oursYuv, ours555);

  // Each instruction-set level of ours, for the record.
  const cv::SimdLevel best = cv::CurrentSimdLevel();
  for (int l = 0; l <= int(best); ++l) {
    cv::SetSimdLevel(cv::SimdLevel(l));
    const double y = TimePerFrame(rounds, [&](int f) {
      cv::Convert(yuyFrame(f), cv::Frame{outRgb.data(), kW, kH, bgrStride, cv::Format::RGB24, true});
    });
    const double r = TimePerFrame(rounds, [&](int f) {
      cv::Convert(bgrFrame(f), cv::Frame{out16.data(), kW, kH, kW * 2, cv::Format::RGB555, false});
    });
    std::printf("ours at %-6s YUY2 -> RGB24 %7.3f ms/frame  RGB24 -> RGB555 %7.3f ms/frame\n", kLevels[l], y, r);
  }
  cv::SetSimdLevel(best);

  // The virtual card's picture: every input, a moving frame counter; the
  // background is cached after the first frame of each input.
  std::vector<uint8_t> pic(size_t(bgrStride) * kH);
  int64_t n = 0;
  for (const auto& [input, name] : {std::pair{vs::VideoInput::SVideo, "S-Video"},
                                    std::pair{vs::VideoInput::Composite, "Composite"},
                                    std::pair{vs::VideoInput::Tuner, "Tuner, no signal (snow)"}}) {
    vs::PictureParams p;
    p.input = input;
    p.tunerHasSignal = false;
    const double t = TimePerFrame(rounds, [&](int) {
      p.frameNumber = n++;
      p.streamTime = p.frameNumber * 400000;
      p.flash = p.frameNumber % 25 == 0;
      vs::RenderPicture(p, pic.data(), kW, kH, bgrStride);
    });
    std::printf("RenderPicture %-24s %7.3f ms/frame (%.1f%% of a 30 fps frame period)\n", name, t, t / 33.367 * 100);
  }
  return 0;
}
