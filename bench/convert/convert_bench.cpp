// Per-frame cost of the pixel kernels at 704x576 against libswscale doing the
// same conversions on the same frames in the same process, and the cost of
// drawing the virtual card's picture.
//
//   convert_bench [--frames-out DIR] [--rounds N]
//
// --frames-out writes the frames used (yuy2.raw, and bgr24.raw top-down) for
// outside tools.
#include "platform/devices/virtual/signal/picture.h"
#include "platform/media/convert/convert.h"

#include "bench_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

namespace cv = platform::media::convert;
namespace zb = zorv::bench;
namespace vs = platform::devices::virtual_signal;

constexpr int kW = 704, kH = 576, kFrames = 8;

constexpr int kTrials = 7;
// Largest difference allowed per byte against swscale's YUV to RGB: its
// fixed-point tables round differently, up to 3 away. A wrong matrix, range,
// chroma siting, channel order or row order is far outside it.
constexpr int kYuvTolerance = 3;

// One pass of `rounds` over every frame: ms per frame.
double TimePass(int rounds, const std::function<void(int)>& one) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (int f = 0; f < kFrames; ++f) one(f);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / (rounds * kFrames);
}

// Median of kTrials passes.
double TimePerFrame(int rounds, const std::function<void(int)>& one) {
  std::vector<double> trials;
  for (int t = 0; t < kTrials; ++t) trials.push_back(TimePass(rounds, one));
  return zb::Summarize(trials).median;
}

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

  // The grabbers' other layouts of the same pictures: UYVY, and 4:2:0 (the
  // chroma of each even row) as NV12 and YU12 in one buffer, as a driver
  // delivers them.
  const size_t planarSize = size_t(kW) * kH * 3 / 2;
  std::vector<uint8_t> uyvy(yuy2.size()), nv12(planarSize * kFrames), yu12(planarSize * kFrames);
  for (size_t i = 0; i < yuy2.size(); i += 2) uyvy[i] = yuy2[i + 1], uyvy[i + 1] = yuy2[i];
  for (int f = 0; f < kFrames; ++f) {
    const uint8_t* s = &yuy2[size_t(yuyStride) * kH * f];
    uint8_t* n = &nv12[planarSize * f];
    uint8_t* i4 = &yu12[planarSize * f];
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) n[size_t(y) * kW + x] = i4[size_t(y) * kW + x] = s[size_t(y) * yuyStride + 2 * x];
    uint8_t* uv = n + size_t(kW) * kH;
    uint8_t* u = i4 + size_t(kW) * kH;
    uint8_t* v = u + size_t(kW / 2) * (kH / 2);
    for (int y = 0; y < kH / 2; ++y)
      for (int x = 0; x < kW / 2; ++x) {
        const uint8_t* q = s + size_t(2 * y) * yuyStride + 4 * x;
        uv[size_t(y) * kW + 2 * x] = u[size_t(y) * (kW / 2) + x] = q[1];
        uv[size_t(y) * kW + 2 * x + 1] = v[size_t(y) * (kW / 2) + x] = q[3];
      }
  }

  std::vector<uint8_t> outRgb(size_t(bgrStride) * kH), out16(size_t(kW) * 2 * kH);
  auto yuyFrame = [&](int f) {
    return cv::ConstFrame(&yuy2[size_t(yuyStride) * kH * f], kW, kH, yuyStride, cv::Format::YUY2, false);
  };
  auto bgrFrame = [&](int f) {
    return cv::ConstFrame(&bgr[size_t(bgrStride) * kH * f], kW, kH, bgrStride, cv::Format::RGB24, false);
  };

  static const char* const kLevels[] = {"scalar", "SSE2", "SSSE3", "AVX2"};
  std::printf("frame %dx%d, %d frames x %d rounds per trial, %d trials in alternating order, kernels use %s\n", kW, kH, kFrames, rounds,
              kTrials, kLevels[int(cv::CurrentSimdLevel())]);
  // Each conversion: trials of ours and swscale in alternating order (time
  // ratio ours / swscale per pair), then every frame converted by both and
  // compared, channel by channel, within the stated tolerance.
  struct Job {
    const char* what;
    AVPixelFormat from;
    int fromStride;
    const std::vector<uint8_t>* src;
    AVPixelFormat to;
    int toStride, toBytesPerPixel;
    int flags;
    std::function<void(int, uint8_t*)> ours;  // converts frame f as the capture path does
    bool bottomUp;                             // ours writes bitmap rows (swscale: top-down)
    int tolerance;                             // largest difference allowed per byte
  };
  std::vector<uint8_t> src16(out16.size() * kFrames);
  for (int f = 0; f < kFrames; ++f)
    cv::Convert(bgrFrame(f), cv::Frame{&src16[out16.size() * f], kW, kH, kW * 2, cv::Format::RGB555, false});
  std::vector<uint8_t> out32(size_t(kW) * 4 * kH);
  const std::vector<Job> jobs = {
      // The ffmpeg command line's default flags; at the same size swscale then
      // picks its own unscaled converters where it has them.
      {"YUY2 -> RGB24", AV_PIX_FMT_YUYV422, yuyStride, &yuy2, AV_PIX_FMT_BGR24, bgrStride, 3, SWS_BICUBIC,
       [&](int f, uint8_t* out) {
         cv::Convert(yuyFrame(f), cv::Frame{out, kW, kH, bgrStride, cv::Format::RGB24, true});
       },
       true, kYuvTolerance},
      {"UYVY -> RGB24", AV_PIX_FMT_UYVY422, yuyStride, &uyvy, AV_PIX_FMT_BGR24, bgrStride, 3, SWS_BICUBIC,
       [&](int f, uint8_t* out) {
         cv::Convert(cv::ConstFrame(&uyvy[size_t(yuyStride) * kH * f], kW, kH, yuyStride, cv::Format::UYVY, false),
                     cv::Frame{out, kW, kH, bgrStride, cv::Format::RGB24, true});
       },
       true, kYuvTolerance},
      // swscale has no unscaled NV12 path: its default filters chroma
      // between rows (another, smoothed picture); its exact path (chroma
      // per pixel, accurate rounding) is the peer to compare with.
      {"NV12 -> RGB24", AV_PIX_FMT_NV12, kW, &nv12, AV_PIX_FMT_BGR24, bgrStride, 3,
       SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
       [&](int f, uint8_t* out) {
         cv::ConvertPlanar420(&nv12[planarSize * f], planarSize, kW, kH, kW, cv::Planar420::NV12,
                              cv::Frame{out, kW, kH, bgrStride, cv::Format::RGB24, true});
       },
       true, kYuvTolerance},
      {"YU12 -> RGB24", AV_PIX_FMT_YUV420P, kW, &yu12, AV_PIX_FMT_BGR24, bgrStride, 3, SWS_BICUBIC,
       [&](int f, uint8_t* out) {
         cv::ConvertPlanar420(&yu12[planarSize * f], planarSize, kW, kH, kW, cv::Planar420::YU12,
                              cv::Frame{out, kW, kH, bgrStride, cv::Format::RGB24, true});
       },
       true, kYuvTolerance},
      {"YUY2 -> RGB32", AV_PIX_FMT_YUYV422, yuyStride, &yuy2, AV_PIX_FMT_BGR0, kW * 4, 4, SWS_BICUBIC,
       [&](int f, uint8_t* out) {
         cv::Convert(yuyFrame(f), cv::Frame{out, kW, kH, kW * 4, cv::Format::RGB32, true});
       },
       true, kYuvTolerance},
      // fast_bilinear selects swscale's truncating RGB24->555 path, the same
      // arithmetic as ours: no difference allowed.
      {"RGB24 -> RGB555", AV_PIX_FMT_BGR24, bgrStride, &bgr, AV_PIX_FMT_RGB555LE, kW * 2, 2, SWS_FAST_BILINEAR,
       [&](int f, uint8_t* out) {
         cv::Convert(bgrFrame(f), cv::Frame{out, kW, kH, kW * 2, cv::Format::RGB555, false});
       },
       false, 0},
      {"RGB555 -> RGB24 (stills)", AV_PIX_FMT_RGB555LE, kW * 2, &src16, AV_PIX_FMT_BGR24, bgrStride, 3,
       SWS_FAST_BILINEAR,
       [&](int f, uint8_t* out) {
         cv::Convert(cv::ConstFrame(&src16[out16.size() * f], kW, kH, kW * 2, cv::Format::RGB555, false),
                     cv::Frame{out, kW, kH, bgrStride, cv::Format::RGB24, false});
       },
       false, 0},
  };
  for (const Job& job : jobs) {
    SwsContext* ctx = sws_getContext(kW, kH, job.from, kW, kH, job.to, job.flags, nullptr, nullptr, nullptr);
    if (!ctx) {
      zb::Note(std::string("swscale has no ") + job.what);
      continue;
    }
    std::vector<uint8_t> mine(size_t(job.toStride) * kH), theirs(mine.size());
    auto sws = [&](int f, uint8_t* out) {
      const bool planar = job.from == AV_PIX_FMT_NV12 || job.from == AV_PIX_FMT_YUV420P;
      const uint8_t* base = &(*job.src)[planar ? planarSize * f : size_t(job.fromStride) * kH * f];
      const uint8_t* s[4] = {base, nullptr, nullptr, nullptr};
      int ss[4] = {job.fromStride, 0, 0, 0};
      if (planar) {
        s[1] = base + size_t(kW) * kH;
        ss[1] = job.from == AV_PIX_FMT_NV12 ? kW : kW / 2;
        if (job.from == AV_PIX_FMT_YUV420P) s[2] = s[1] + size_t(kW / 2) * (kH / 2), ss[2] = kW / 2;
      }
      uint8_t* d[4] = {out, nullptr, nullptr, nullptr};
      const int ds[4] = {job.toStride, 0, 0, 0};
      sws_scale(ctx, s, ss, 0, kH, d, ds);
    };
    auto timed = [&](const std::function<void(int, uint8_t*)>& one, uint8_t* out) {
      return [&, out] { return TimePass(rounds, [&](int f) { one(f, out); }); };
    };
    const auto t = zb::Rounds(kTrials, {timed(job.ours, mine.data()), timed(sws, theirs.data())});
    int worst = 0;
    size_t differing = 0;
    for (int f = 0; f < kFrames; ++f) {
      job.ours(f, mine.data());
      sws(f, theirs.data());
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW * job.toBytesPerPixel; ++x) {
          if (job.toBytesPerPixel == 4 && x % 4 == 3) continue;  // the unused fourth byte
          const size_t i = size_t(y) * size_t(job.toStride) + size_t(x);
          const size_t m = size_t(job.bottomUp ? kH - 1 - y : y) * size_t(job.toStride) + size_t(x);
          int a = mine[m], b = theirs[i];
          if (job.to == AV_PIX_FMT_RGB555LE && x % 2 == 0) {  // compare whole pixels, bit 15 unused
            const int p = (a | mine[m + 1] << 8) & 0x7fff, q = (b | theirs[i + 1] << 8) & 0x7fff;
            for (int sh = 0; sh < 15; sh += 5) worst = std::max(worst, std::abs((p >> sh & 31) - (q >> sh & 31)));
            differing += p != q;
            continue;
          }
          if (job.to == AV_PIX_FMT_RGB555LE) continue;
          worst = std::max(worst, std::abs(a - b));
          differing += a != b;
        }
    }
    sws_freeContext(ctx);
    const zb::Spread ours = zb::Summarize(t[0]), peer = zb::Summarize(t[1]);
    std::printf("%-26s ours %s ms/frame, swscale %s ms/frame\n", job.what, zb::Text(ours, "%.3f").c_str(),
                zb::Text(peer, "%.3f").c_str());
    char floor[64];
    std::snprintf(floor, sizeof floor, "memcpy of the output %.3f ms/frame", zb::MemcpyMs(mine.size()));
    zb::Row(std::string("convert ") + job.what, "ours/swscale (time)", zb::Summarize(zb::Ratios(t[0], t[1])), floor);
    char text[200];
    std::snprintf(text, sizeof text,
                  "convert %s: ours equals swscale within %d per channel: largest difference %d, %zu of %d values "
                  "differ",
                  job.what, job.tolerance, worst, differing, kW * kH * kFrames * (job.to == AV_PIX_FMT_RGB555LE ? 1 : 3));
    zb::Target(worst <= job.tolerance, text);
  }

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
