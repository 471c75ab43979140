// The capture formats of grabbers (YUYV, UYVY, NV12, YU12) converted by our
// kernels, held against libswscale converting the same frames: equal within
// 2 per channel, at every instruction-set level, into each bitmap layout
// the device layer delivers.
#include <gtest/gtest.h>

#include <random>

#include "platform/display/dib.h"
#include "platform/media/convert/convert.h"

extern "C" {
#include <libswscale/swscale.h>
}

using namespace platform::media::convert;

namespace {

// A picture a camera could give: luma with detail, chroma over the whole
// range but steady in blocks of 16x8 chroma samples. swscale filters chroma
// between samples (4:2:0 vertically too, and odd widths everywhere), ours
// takes each sample for the pixels it covers: the two agree inside the
// blocks, and only pixels there are judged (Judged below).
struct Picture {
  int w, h;
  std::vector<uint8_t> y, u, v;  // full-size Y, chroma per 2x2 block
  Picture(int width, int height, uint32_t seed) : w(width), h(height) {
    std::mt19937 rng(seed);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.resize(size_t(w) * h);
    for (auto& b : y) b = uint8_t(16 + rng() % 220);
    u.resize(size_t(cw) * ch);
    v.resize(u.size());
    for (int j = 0; j < ch; ++j)
      for (int i = 0; i < cw; ++i) {
        std::mt19937 block(seed ^ uint32_t((j / 8) * 1000 + i / 16));
        u[size_t(j) * cw + i] = uint8_t(16 + block() % 225);
        v[size_t(j) * cw + i] = uint8_t(16 + block() % 225);
      }
  }
  // The frame as a driver lays it out, with `pad` bytes after each row.
  std::vector<uint8_t> Layout(const std::string& fourcc, int pad, int* stride) const {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> out;
    if (fourcc == "YUYV" || fourcc == "UYVY") {
      *stride = cw * 4 + pad;
      out.assign(size_t(*stride) * h, 0);
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < cw; ++i) {
          uint8_t* p = &out[size_t(j) * *stride + 4 * i];
          const uint8_t y0 = y[size_t(j) * w + 2 * i], y1 = 2 * i + 1 < w ? y[size_t(j) * w + 2 * i + 1] : y0;
          const uint8_t uu = u[size_t(j / 2) * cw + i], vv = v[size_t(j / 2) * cw + i];
          if (fourcc == "YUYV") p[0] = y0, p[1] = uu, p[2] = y1, p[3] = vv;
          else p[0] = uu, p[1] = y0, p[2] = vv, p[3] = y1;
        }
      return out;
    }
    *stride = cw * 2 + pad;  // even, so YU12's chroma rows are stride / 2
    out.assign(size_t(*stride) * h, 0);
    for (int j = 0; j < h; ++j) std::copy_n(&y[size_t(j) * w], w, &out[size_t(j) * *stride]);
    const size_t base = out.size();
    if (fourcc == "NV12") {
      out.resize(base + size_t(*stride) * ch, 0);
      for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
          out[base + size_t(j) * *stride + 2 * i] = u[size_t(j) * cw + i];
          out[base + size_t(j) * *stride + 2 * i + 1] = v[size_t(j) * cw + i];
        }
    } else {
      const int cs = *stride / 2;
      out.resize(base + 2 * size_t(cs) * ch, 0);
      for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
          out[base + size_t(j) * cs + i] = u[size_t(j) * cw + i];
          out[base + size_t(cs) * ch + size_t(j) * cs + i] = v[size_t(j) * cw + i];
        }
    }
    return out;
  }
};

// swscale's BGR24 of the same picture, from the same layout: its exact
// path (accurate rounding, chroma per pixel, no filter), within 1 of
// BT.601's formulas as ours is.
std::vector<uint8_t> Swscale(const std::string& fourcc, const std::vector<uint8_t>& data, int stride, int w, int h) {
  AVPixelFormat from = fourcc == "YUYV"   ? AV_PIX_FMT_YUYV422
                       : fourcc == "UYVY" ? AV_PIX_FMT_UYVY422
                       : fourcc == "NV12" ? AV_PIX_FMT_NV12
                                          : AV_PIX_FMT_YUV420P;
  SwsContext* ctx = sws_getContext(w, h, from, w, h, AV_PIX_FMT_BGR24, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
  if (!ctx) return {};
  const uint8_t* planes[4] = {data.data(), nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  const size_t luma = size_t(stride) * h;
  if (fourcc == "NV12") {
    planes[1] = data.data() + luma;
    strides[1] = stride;
  } else if (fourcc == "YU12") {
    planes[1] = data.data() + luma;
    planes[2] = planes[1] + size_t(stride / 2) * ((h + 1) / 2);
    strides[1] = strides[2] = stride / 2;
  }
  std::vector<uint8_t> out(size_t(w) * 3 * h);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 3, 0, 0, 0};
  sws_scale(ctx, planes, strides, 0, h, dst, dstStride);
  sws_freeContext(ctx);
  return out;
}

// Pixels whose chroma sample lies two samples or more from a block's edge
// and from the frame's right and bottom edges.
bool Judged(int x, int y, int w, int h) {
  const int i = x / 2, j = y / 2, cw = (w + 1) / 2, ch = (h + 1) / 2;
  return i % 16 >= 2 && i % 16 < 14 && j % 8 >= 2 && j % 8 < 6 && i < cw - 2 && j < ch - 2;
}

bool Ours(const std::string& fourcc, const std::vector<uint8_t>& data, int stride, const Frame& dst) {
  if (fourcc == "YUYV" || fourcc == "UYVY")
    return Convert(ConstFrame(data.data(), dst.width, dst.height, stride, fourcc == "YUYV" ? Format::YUY2 : Format::UYVY,
                              false),
                   dst);
  return ConvertPlanar420(data.data(), data.size(), dst.width, dst.height, stride,
                          fourcc == "NV12" ? Planar420::NV12 : Planar420::YU12, dst);
}

// The B, G, R of pixel (x, y) of a frame in one of the bitmap layouts.
void Pixel(const Frame& f, int x, int y, int bgr[3]) {
  const uint8_t* row = f.data + size_t(f.bottomUp ? f.height - 1 - y : y) * f.stride;
  if (f.fmt == Format::RGB555) {
    const int p = row[2 * x] | row[2 * x + 1] << 8;
    for (int c = 0; c < 3; ++c) bgr[c] = (p >> (5 * c)) & 31;
    return;
  }
  const int bpp = f.fmt == Format::RGB32 ? 4 : 3;
  for (int c = 0; c < 3; ++c) bgr[c] = row[bpp * x + c];
}

}  // namespace

TEST(NativeFormats, EqualSwscaleWithinTwoInEveryLayoutAndLevel) {
  struct Size {
    int w, h, pad;
  };
  // 720x576 a grabber's PAL frame; 98x38 padded rows and rows shorter than
  // a vector; 99x37 odd sizes (a last pixel without its pair, a last row
  // without its partner).
  const Size sizes[] = {{720, 576, 0}, {98, 38, 12}, {99, 37, 6}};
  const SimdLevel best = CurrentSimdLevel();
  for (const char* fourcc : {"YUYV", "UYVY", "NV12", "YU12"}) {
    for (const Size& s : sizes) {
      SCOPED_TRACE(std::string(fourcc) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
      const Picture pic(s.w, s.h, uint32_t(s.w * 31 + s.h));
      int stride = 0;
      const std::vector<uint8_t> data = pic.Layout(fourcc, s.pad, &stride);
      const std::vector<uint8_t> ref = Swscale(fourcc, data, stride, s.w, s.h);
      ASSERT_EQ(ref.size(), size_t(s.w) * 3 * s.h);
      for (Format fmt : {Format::RGB24, Format::RGB32, Format::RGB555}) {
        for (bool bottomUp : {false, true}) {
          for (SimdLevel level : {SimdLevel::Scalar, best}) {
            SetSimdLevel(level);
            const int dstStride = DibStride(s.w, 8 * BytesPerPixel(fmt));
            std::vector<uint8_t> out(size_t(dstStride) * s.h);
            const Frame dst{out.data(), s.w, s.h, dstStride, fmt, bottomUp};
            ASSERT_TRUE(Ours(fourcc, data, stride, dst));
            int worst = 0, at = -1;
            for (int y = 0; y < s.h; ++y)
              for (int x = 0; x < s.w; ++x) {
                if (!Judged(x, y, s.w, s.h)) continue;
                int mine[3];
                Pixel(dst, x, y, mine);
                for (int c = 0; c < 3; ++c) {
                  const int theirs = ref[(size_t(y) * s.w + x) * 3 + c];
                  // 555 keeps the top five bits: compare it with swscale's
                  // value cut the same way.
                  const int d = std::abs(mine[c] - (fmt == Format::RGB555 ? theirs >> 3 : theirs));
                  if (d > worst) worst = d, at = y * s.w + x;
                }
              }
            EXPECT_LE(worst, fmt == Format::RGB555 ? 1 : 2)
                << "format " << int(fmt) << (bottomUp ? " bottom-up" : "") << " level " << int(level) << " at pixel "
                << at;
          }
        }
      }
    }
  }
  SetSimdLevel(best);
}

// A frame shorter than its layout needs is refused, nothing written.
TEST(NativeFormats, ShortPlanarFrameIsRefused) {
  const int w = 64, h = 48, stride = 64;
  for (Planar420 layout : {Planar420::NV12, Planar420::YU12}) {
    const size_t need = Planar420Size(layout, w, h, stride);
    EXPECT_EQ(need, size_t(stride) * h * 3 / 2);
    std::vector<uint8_t> data(need - 1, 128);
    std::vector<uint8_t> out(size_t(w) * 3 * h, 7);
    EXPECT_FALSE(ConvertPlanar420(data.data(), data.size(), w, h, stride, layout,
                                  Frame{out.data(), w, h, w * 3, Format::RGB24, false}));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 7));
  }
}
