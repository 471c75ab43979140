// Scaling and depth conversion, judged against ImageMagick's and Pillow's
// resampling of the same picture, and against exact expectations where the
// result is exact.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "vic32/vic32_helpers.h"

using namespace vic32_test;
using namespace vic32;

namespace {

// A 704 x 576 picture with gradients, hard-edged shapes, thin lines and fine
// noise, so that a scaler that averages the wrong area, shifts by half a
// pixel or picks instead of averaging loses decibels.
constexpr const char* kMakePicture = R"(
import random, sys
from PIL import Image, ImageDraw, ImageFilter
random.seed(11)
W, H = 704, 576
r = Image.linear_gradient('L').resize((W, H))
g = Image.radial_gradient('L').resize((W, H))
b = Image.linear_gradient('L').rotate(90).resize((W, H))
im = Image.merge('RGB', (r, g, b))
d = ImageDraw.Draw(im)
for _ in range(60):
    x, y = random.randrange(W), random.randrange(H)
    w, h = random.randrange(8, 160), random.randrange(8, 120)
    c = tuple(random.randrange(256) for _ in range(3))
    (d.ellipse if random.random() < 0.5 else d.rectangle)([x, y, x + w, y + h], fill=c)
noise = Image.merge('RGB', [Image.effect_noise((W, H), 40) for _ in range(3)])
im = Image.blend(im, noise, 0.25).filter(ImageFilter.GaussianBlur(0.6))
d = ImageDraw.Draw(im)
for _ in range(80):
    d.line([random.randrange(W), random.randrange(H), random.randrange(W), random.randrange(H)],
           fill=tuple(random.randrange(256) for _ in range(3)), width=1)
im.save(sys.argv[1])
)";

// Prints, for each (file, bits) pair, the PSNR of our result against a
// reference made one axis at a time by outside code: along an axis that
// shrinks, ImageMagick's -scale (the exact area average); along one that
// grows, Pillow's bilinear filter. 16-bit results are compared with the
// reference reduced to 5 bits per channel the same way.
constexpr const char* kJudge = R"(
import math, os, subprocess, sys, tempfile
from PIL import Image, ImageChops
def area(im, w, h):
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, 'a.bmp'), os.path.join(d, 'b.bmp')
        im.save(a)
        subprocess.run(['/usr/bin/convert', a, '-scale', '%dx%d!' % (w, h), 'BMP3:' + b], check=True)
        return Image.open(b).convert('RGB')
def scale(im, w, h):
    if w <= im.width and h <= im.height:
        return area(im, w, h)
    if w >= im.width and h >= im.height:
        return im.resize((w, h), Image.BILINEAR)
    return scale(scale(im, w, im.height), w, h)
src = Image.open(sys.argv[1]).convert('RGB')
args = sys.argv[2:]
for i in range(0, len(args), 2):
    path, bits = args[i], int(args[i + 1])
    ours = Image.open(path).convert('RGB')
    ref = scale(src, *ours.size)
    if bits == 16:
        q = lambda c: (c * 31 + 127) // 255 * 255 // 31
        ours, ref = ours.point(q), ref.point(q)
    hist = ImageChops.difference(ours, ref).histogram()
    mse = sum(n * (i % 256) ** 2 for i, n in enumerate(hist)) / (3 * ours.width * ours.height)
    print('inf' if mse == 0 else 10 * math.log10(255 * 255 / mse))
)";

TEST(Vic32Resize, QualityAgainstAreaAverageAndBilinearReferences) {
  ScratchDir dir;
  const std::string source = dir / "source.bmp";
  Python(dir, kMakePicture, Quote(source));
  Image src;
  BITMAPINFOHEADER h{};
  ASSERT_EQ(bmpinfo(source.c_str(), &h), 0);
  ASSERT_EQ(allocimage(src.get(), h.biWidth, h.biHeight, h.biBitCount), 0);
  ASSERT_EQ(loadbmp(source.c_str(), src.get()), 0);

  const struct {
    int width, height, depth;
    double minPsnr;  // dB
  } cases[] = {
      {352, 288, 24, 60},    // halving
      {176, 144, 24, 60},    // a quarter
      {500, 300, 24, 60},    // uneven: source pixels split between outputs
      {703, 575, 24, 60},    // one pixel less each way
      {1408, 1152, 24, 48},  // doubling, pixel centres aligned
      {705, 577, 24, 48},    // one pixel more each way
      {900, 200, 24, 48},    // grows across, shrinks down
      {352, 288, 16, 55},    // the program's 16-bit copy
      {1408, 1152, 16, 42},
  };
  std::string args = Quote(source);
  for (const auto& c : cases) {
    Image dst;
    ASSERT_EQ(allocimage(dst.get(), c.width, c.height, c.depth), 0);
    ASSERT_EQ(resize(src.get(), dst.get()), 0);
    const std::string out = dir / ("out_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                   std::to_string(c.depth) + ".bmp");
    ASSERT_EQ(savebmp(out.c_str(), dst.get(), 0), 0);
    args += " " + Quote(out) + " " + std::to_string(c.depth);
  }
  std::istringstream psnr(Python(dir, kJudge, args));
  for (const auto& c : cases) {
    std::string value;
    psnr >> value;
    const double db = value == "inf" ? 1e9 : std::stod(value);
    EXPECT_GE(db, c.minPsnr) << c.width << "x" << c.height << " at " << c.depth << " bits";
    if (value == "inf")
      std::printf("%dx%d at %d bits: identical to the reference\n", c.width, c.height, c.depth);
    else
      std::printf("%dx%d at %d bits: %.2f dB against the reference\n", c.width, c.height, c.depth, db);
  }
}

// Colours that both depths can hold exactly: 5-bit channel values expanded to
// 8 bits when either side has 16 bits per pixel, anything otherwise.
RGBQUAD RandomColour(std::mt19937& rng, bool fiveBits) {
  auto channel = [&] {
    const unsigned v = rng() & 0xFF;
    return fiveBits ? static_cast<uint8_t>(((v >> 3) << 3) | (v >> 5)) : static_cast<uint8_t>(v);
  };
  return RGBQUAD{channel(), channel(), channel(), 0};
}

void SetPixel(ImageDescriptor& im, int x, int y, int index, RGBQUAD c) {
  uint8_t* row = im.pixels + static_cast<size_t>(y) * im.stride;
  switch (im.bitCount) {
    case 24: row[3 * x] = c.rgbBlue, row[3 * x + 1] = c.rgbGreen, row[3 * x + 2] = c.rgbRed; break;
    case 32: row[4 * x] = c.rgbBlue, row[4 * x + 1] = c.rgbGreen, row[4 * x + 2] = c.rgbRed, row[4 * x + 3] = 0; break;
    case 16: {
      const unsigned p = (c.rgbBlue >> 3) | ((c.rgbGreen >> 3) << 5) | ((c.rgbRed >> 3) << 10);
      row[2 * x] = static_cast<uint8_t>(p), row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
      break;
    }
    default: {
      const int bpp = im.bitCount;
      const long bit = static_cast<long>(x) * bpp;
      const int shift = 8 - bpp - static_cast<int>(bit % 8);
      row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~(((1 << bpp) - 1) << shift)) | (index << shift));
    }
  }
}

// Every pair of depths at the same size converts exactly when the colours fit
// both; a palette destination keeps the table it has and gets, for each pixel,
// the entry of that colour. Scaling a palette or 16/32-bit image averages
// colours, never indexes: it equals converting to 24 bits first.
TEST(Vic32Resize, ConvertsBetweenEveryPairOfDepths) {
  const int depths[] = {1, 4, 8, 16, 24, 32};
  uint32_t seed = 5;
  for (int from : depths) {
    for (int to : depths) {
      SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to) + " bits");
      std::mt19937 rng(seed++);
      const bool five = from == 16 || to == 16;
      const int width = 19, height = 7;
      Image src, dst;
      ASSERT_EQ(allocimage(src.get(), width, height, from), 0);
      ASSERT_EQ(allocimage(dst.get(), width, height, to), 0);

      // The colours the picture may use.
      std::vector<RGBQUAD> palette;
      if (to <= 8) {
        std::set<uint32_t> seen;
        for (int i = 0; i < dst->colors; ++i) {
          RGBQUAD c;
          do c = RandomColour(rng, five);
          while (!seen.insert(c.rgbRed << 16 | c.rgbGreen << 8 | c.rgbBlue).second);
          Table(dst.d)[i] = c;
          palette.push_back(c);
        }
      } else {
        for (int i = 0; i < 300; ++i) palette.push_back(RandomColour(rng, five));
      }
      if (from <= 8) {
        for (int i = 0; i < src->colors; ++i) Table(src.d)[i] = palette[rng() % palette.size()];
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const int index = static_cast<int>(rng() % static_cast<unsigned>(src->colors));
            SetPixel(src.d, x, y, index, Table(src.d)[index]);
          }
      } else {
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) SetPixel(src.d, x, y, 0, palette[rng() % palette.size()]);
      }

      ASSERT_EQ(resize(src.get(), dst.get()), 0);
      EXPECT_EQ(ToRgb(dst.d), ToRgb(src.d));

      if (to == 24) {
        Image direct, viaRgb;
        ASSERT_EQ(allocimage(direct.get(), 8, 3, 24), 0);
        ASSERT_EQ(allocimage(viaRgb.get(), 8, 3, 24), 0);
        ASSERT_EQ(resize(src.get(), direct.get()), 0);
        ASSERT_EQ(resize(dst.get(), viaRgb.get()), 0);
        EXPECT_EQ(ToRgb(direct.d), ToRgb(viaRgb.d));
      }
    }
  }
}

// Scaling into a palette image picks, for each scaled colour, the nearest
// entry: with black and white only, grey pixels split at mid-grey.
TEST(Vic32Resize, IntoAPaletteImagePicksTheNearestEntry) {
  Image src, grey24, mono;
  ASSERT_EQ(allocimage(src.get(), 97, 61, 24), 0);
  std::mt19937 rng(9);
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 97; ++x) {
      const auto v = static_cast<uint8_t>(std::clamp(x * 255 / 96 + static_cast<int>(rng() % 41) - 20, 0, 255));
      SetPixel(src.d, x, y, 0, RGBQUAD{v, v, v, 0});
    }
  ASSERT_EQ(allocimage(grey24.get(), 40, 25, 24), 0);
  ASSERT_EQ(allocimage(mono.get(), 40, 25, 1), 0);
  ASSERT_EQ(resize(src.get(), grey24.get()), 0);
  ASSERT_EQ(resize(src.get(), mono.get()), 0);
  const Bytes scaled = ToRgb(grey24.d), picked = ToRgb(mono.d);
  int whites = 0;
  for (size_t i = 0; i < scaled.size(); ++i) {
    ASSERT_EQ(picked[i], scaled[i] >= 128 ? 255 : 0) << "pixel " << i / 3 << " grey " << int(scaled[i]);
    whites += picked[i] == 255;
  }
  EXPECT_GT(whites, 0);
  EXPECT_LT(whites, static_cast<int>(scaled.size()));
}

// 24 to 16 bits at the same size: every channel becomes the nearest 5-bit
// value, which is what Pillow and ImageMagick then read back.
TEST(Vic32Resize, TwentyFourToSixteenBitsRoundsToNearest) {
  ScratchDir dir;
  Image src, dst;
  ASSERT_EQ(allocimage(src.get(), 256, 3, 24), 0);
  ASSERT_EQ(allocimage(dst.get(), 256, 3, 16), 0);
  for (int x = 0; x < 256; ++x) {
    const auto v = static_cast<uint8_t>(x);
    SetPixel(src.d, x, 0, 0, RGBQUAD{v, 0, 0, 0});
    SetPixel(src.d, x, 1, 0, RGBQUAD{0, v, 0, 0});
    SetPixel(src.d, x, 2, 0, RGBQUAD{0, 0, v, 0});
  }
  ASSERT_EQ(resize(src.get(), dst.get()), 0);
  const std::string path = dir / "sixteen.bmp";
  ASSERT_EQ(savebmp(path.c_str(), dst.get(), 0), 0);
  // Pillow expands 5-bit values its own way; the nearest 5-bit level of what
  // it reads must be the nearest one of the 24-bit input.
  const std::string bad = Python(dir, R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
assert im.size == (256, 3)
levels = [v * 255 / 31 for v in range(32)]
nearest = lambda c: min(range(32), key=lambda v: abs(levels[v] - c))
bad = 0
for x in range(256):
    for row in range(3):
        want = [0, 0, 0]
        want[2 - row] = nearest(x)           # row 0 of the file is blue, drawn last
        got = [nearest(c) for c in im.getpixel((x, 2 - row))]
        bad += got != want
print(bad)
)",
                                 Quote(path));
  EXPECT_EQ(bad, "0\n");
}

}  // namespace
