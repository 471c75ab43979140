// Reading and writing bitmap files: round trips, outside readers and writers
// (Pillow, ImageMagick), refused files, and the image record's life cycle.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <sstream>

#include "vic32/vic32_helpers.h"

using namespace vic32_test;
using namespace vic32;

namespace {

// The six depths every writer, reader and allocation test goes through.
constexpr int kDepths[] = {1, 4, 8, 16, 24, 32};

// BMP fields are little-endian: the low byte is stored first.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The top byte is widened before shifting, so bit 31 is set without any signed overflow.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Turns a bottom-up file with a 40-byte header into the same picture stored
// top-down (negative height, rows in reverse order).
Bytes ToTopDown(const Bytes& file) {
  Bytes out = file;
  // Offsets in a 14-byte file header followed by a 40-byte info header: 10 is bfOffBits, 18
  // biWidth, 22 biHeight, 28 biBitCount.
  const uint32_t off = Get32(file, 10);
  const int32_t width = static_cast<int32_t>(Get32(file, 18));
  const int32_t height = static_cast<int32_t>(Get32(file, 22));
  const int bpp = file[28] | (file[29] << 8);
  const size_t stride = static_cast<size_t>(DibStride(width, bpp));
  // A negative height is what marks the rows as stored top-down.
  Put32(out, 22, static_cast<uint32_t>(-height));
  // Output row y takes input row height-1-y. With height 4, rows 0 and 3 swap, and so do rows 1
  // and 2. The input height must be positive.
  for (int y = 0; y < height; ++y)
    std::memcpy(out.data() + off + y * stride, file.data() + off + (height - 1 - y) * stride, stride);
  return out;
}

// Loads a file through the three calls the program makes.
int LoadFile(const std::string& path, Image& image) {
  // The calls run in the program's order: the header from bmpinfo sizes the allocimage call, and
  // loadbmp fills that image. The first nonzero code from any stage is returned unchanged.
  BITMAPINFOHEADER h{};
  if (int rc = bmpinfo(path.c_str(), &h); rc != 0) return rc;
  if (int rc = allocimage(image.get(), h.biWidth, h.biHeight, h.biBitCount); rc != 0) return rc;
  return loadbmp(path.c_str(), image.get());
}

// Covers 6 depths × 6 widths × 2 orientations, 72 cases. Each case gets its own seed, so no two
// cases share pixels.
TEST(Vic32RoundTrip, EveryDepthWidthAndOrientation) {
  ScratchDir dir;
  uint32_t seed = 1;
  for (int depth : kDepths) {
    for (int width : {1, 2, 3, 5, 31, 33}) {
      for (bool topDown : {false, true}) {
        SCOPED_TRACE("depth " + std::to_string(depth) + " width " + std::to_string(width) +
                     (topDown ? " top-down" : " bottom-up"));
        const int height = 4;
        Image src;
        ASSERT_EQ(allocimage(src.get(), width, height, depth), 0);
        FillRandom(src.d, seed++);
        const std::string path = dir / "round.bmp";
        ASSERT_EQ(savebmp(path.c_str(), src.get(), 0), 0);

        Bytes file = ReadFile(path);
        // A palette of 4 bytes per colour for depths up to 8: 8 bytes at depth 1, 64 at 4 and 1024
        // at 8.
        const size_t table = depth <= 8 ? 4u << depth : 0;
        // The file is exactly 54 header bytes plus the palette plus the pixels, so savebmp writes
        // no masks at 16 or 32 bits.
        ASSERT_EQ(file.size(), 54 + table + src->imageSize);
        EXPECT_EQ(Get32(file, 2), file.size());  // bfSize
        EXPECT_EQ(Get32(file, 10), 54 + table);  // bfOffBits
        // The top-down case overwrites the file just written, so the same pixels are read back in
        // the other row order.
        if (topDown) WriteFile(path, ToTopDown(file));

        BITMAPINFOHEADER h{};
        ASSERT_EQ(bmpinfo(path.c_str(), &h), 0);
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, width);
        // bmpinfo reports the height with the sign stored in the file.
        EXPECT_EQ(h.biHeight, topDown ? -height : height);
        EXPECT_EQ(h.biBitCount, depth);
        EXPECT_EQ(h.biCompression, BI_RGB);

        Image back;
        ASSERT_EQ(LoadFile(path, back), 0);
        // The loaded image's height is 4 in both orientations.
        EXPECT_EQ(back->height, height);
        EXPECT_EQ(ToRgb(back.d), ToRgb(src.d));
      }
    }
  }
}

// Pillow and ImageMagick decode the files we write to the pixels we hold.
TEST(Vic32OutsideJudges, PillowAndImageMagickReadWhatWeWrite) {
  // Writes 6 depths × 3 widths, 18 files, each with its expected pixels and depth kept at the same
  // index.
  ScratchDir dir;
  std::vector<std::string> paths;
  std::vector<Bytes> expected;
  std::vector<int> depths;
  uint32_t seed = 100;
  for (int depth : kDepths) {
    for (int width : {1, 7, 33}) {
      Image im;
      ASSERT_EQ(allocimage(im.get(), width, 5, depth), 0);
      FillRandom(im.d, seed++);
      const std::string path = dir / ("w" + std::to_string(depth) + "_" + std::to_string(width) + ".bmp");
      ASSERT_EQ(savebmp(path.c_str(), im.get(), 0), 0);
      paths.push_back(path);
      expected.push_back(ToRgb(im.d));
      depths.push_back(depth);
    }
  }
  // All paths go to a single Python run, which prints one line per file in argument order; the
  // loop below reads those lines in the same order.
  std::string args;
  for (const auto& p : paths) args += Quote(p) + " ";
  std::istringstream pillow(Python(dir, R"(
import sys
from PIL import Image
for p in sys.argv[1:]:
    im = Image.open(p)
    im.load()
    print(im.size[0], im.size[1], im.convert('RGB').tobytes().hex())
)", args));
  const std::vector<Bytes> magick = MagickDecode(dir, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string w, h, hex;
    pillow >> w >> h >> hex;
    Bytes got = FromHex(hex);
    Bytes want = expected[i];
    // At depth 16, both the decoded and the expected pixels pass through the same Quantize5 before
    // comparing; other depths must match exactly.
    if (depths[i] == 16) got = Quantize5(got), want = Quantize5(want);
    EXPECT_EQ(got, want) << "Pillow";

    // magick[i] belongs to paths[i], because MagickDecode was given the same list.
    Bytes im = magick[i];
    if (depths[i] == 16) im = Quantize5(im);
    EXPECT_EQ(im, want) << "ImageMagick";
  }
}

// Files written by Pillow and ImageMagick, in every layout they produce, read
// to the pixels the writer itself decodes from them.
TEST(Vic32OutsideJudges, WeReadWhatPillowAndImageMagickWrite) {
  // A 37×11 noise picture whose green channel is mirrored left to right and whose blue channel is
  // flipped top to bottom. Swapped channels, swapped columns and reversed rows each change the
  // pixels.
  ScratchDir dir;
  Python(dir, R"(
import sys
from PIL import Image
d = sys.argv[1]
rgb = Image.effect_noise((37, 11), 90).convert('RGB')
rgb = Image.merge('RGB', [rgb.getchannel(0), rgb.getchannel(1).transpose(Image.FLIP_LEFT_RIGHT),
                          rgb.getchannel(2).transpose(Image.FLIP_TOP_BOTTOM)])
rgb.save(d + '/pil24.bmp')
rgba = rgb.copy(); rgba.putalpha(Image.effect_noise((37, 11), 90).convert('L')); rgba.save(d + '/pil32.bmp')
rgb.convert('1').save(d + '/pil1.bmp')
rgb.convert('L').save(d + '/pilL.bmp')
rgb.convert('P', palette=Image.ADAPTIVE, colors=77).save(d + '/pilP.bmp')
)",
         Quote(dir.Path().string()));
  // ImageMagick writes each layout from Pillow's 24-bit picture, in one run.
  const struct {
    const char* name;
    const char* options;
  } magickFiles[] = {
      {"im_bmp3.bmp", "BMP3:"},
      {"im_v5.bmp", "BMP:"},
      {"im_core.bmp", "BMP2:"},
      {"im_565.bmp", "-define bmp:subtype=RGB565 BMP:"},
      {"im_555.bmp", "-define bmp:subtype=RGB555 BMP:"},
      {"im_argb.bmp", "-alpha set -channel A -fx 0.5 +channel BMP:"},
      {"im_4bit.bmp", "-colors 16 -type Palette -compress none BMP3:"},
      {"im_8bit.bmp", "-colors 200 -type Palette -compress none BMP3:"},
      {"im_rle8.bmp", "-colors 200 -type Palette BMP3:"},
      {"im_1bit.bmp", "-monochrome BMP3:"},
  };
  // One convert run writes every variant from the same source. Each "\( +clone flags -write
  // FORMAT:path +delete \)" group writes one copy and then drops it.
  std::string command = "/usr/bin/convert -respect-parentheses " + Quote(dir / "pil24.bmp");
  for (const auto& m : magickFiles) {
    const std::string opts = m.options;
    // An options string splits at its last space. "-define bmp:subtype=RGB565 BMP:" gives the
    // flags "-define bmp:subtype=RGB565" and the prefix "BMP:" on the written path; "BMP3:" alone
    // gives no flags.
    const size_t space = opts.rfind(' ');
    const std::string format = space == std::string::npos ? opts : opts.substr(space + 1);
    const std::string flags = space == std::string::npos ? "" : opts.substr(0, space);
    command += " \\( +clone " + flags + " -write " + Quote(format + (dir / m.name)) + " +delete \\)";
  }
  // The final "null:" output discards the source image after all the writes.
  ASSERT_EQ(Shell(command + " null:").status, 0) << command;
  // Top-down variants of files with a 40-byte header, checked by Pillow too.
  for (const char* name : {"pil24.bmp", "pilP.bmp", "im_4bit.bmp", "pil1.bmp", "pil32.bmp"}) {
    WriteFile(dir / ("td_" + std::string(name)), ToTopDown(ReadFile(dir / name)));
  }

  // A tolerance of -1 marks the 5-5-5 file, which is compared at 5 bits with no difference
  // allowed.
  const struct {
    const char* name;
    int depth;
    int tolerance;  // largest channel difference allowed against the writer's decoding
  } files[] = {
      {"pil24.bmp", 24, 0},    {"pil32.bmp", 32, 0},    {"pil1.bmp", 1, 0},       {"pilL.bmp", 8, 0},
      {"pilP.bmp", 8, 0},      {"im_bmp3.bmp", 24, 0},  {"im_v5.bmp", 24, 0},     {"im_core.bmp", 24, 0},
      {"im_565.bmp", 16, 6},   {"im_555.bmp", 16, -1},  {"im_argb.bmp", 32, 0},   {"im_4bit.bmp", 4, 0},
      {"im_8bit.bmp", 8, 0},   {"im_1bit.bmp", 1, 0},   {"td_pil24.bmp", 24, 0},  {"td_pilP.bmp", 8, 0},
      {"td_im_4bit.bmp", 4, 0}, {"td_pil1.bmp", 1, 0},  {"td_pil32.bmp", 32, 0},
  };
  // Run-length encoded rows are not read.
  BITMAPINFOHEADER rle{};
  // Because bmpinfo refuses the RLE file, it is left out of the `files` list.
  EXPECT_EQ(bmpinfo((dir / "im_rle8.bmp").c_str(), &rle), kUnsupported);

  std::string args;
  for (const auto& f : files) args += Quote(dir / f.name) + " ";
  std::istringstream pillow(Python(dir, R"(
import sys
from PIL import Image
for p in sys.argv[1:]:
    print(Image.open(p).convert('RGB').tobytes().hex())
)", args));
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(dir / f.name);
  const std::vector<Bytes> magick = MagickDecode(dir, paths);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / f.name;
    BITMAPINFOHEADER h{};
    ASSERT_EQ(bmpinfo(path.c_str(), &h), 0);
    // The expected bit count shows whether the writer produced the layout this case is meant to
    // test.
    EXPECT_EQ(h.biBitCount, f.depth) << "the writer did not produce the layout this case is about";
    EXPECT_EQ(h.biWidth, 37);
    // Top-down copies report -11.
    EXPECT_EQ(std::abs(h.biHeight), 11);
    Image im;
    ASSERT_EQ(LoadFile(path, im), 0);
    const Bytes ours = ToRgb(im.d);

    std::string hex;
    pillow >> hex;
    const Bytes pil = FromHex(hex);
    // The index of `f` within `files`, found by pointer difference, which is also its position in
    // `paths`.
    const Bytes& mag = magick[static_cast<size_t>(&f - files)];
    EXPECT_EQ(pil.size(), ours.size());
    EXPECT_EQ(mag.size(), ours.size());
    // On a size mismatch the pixel loop is skipped, so it never reads past the shorter buffer.
    if (mag.size() != ours.size() || pil.size() != ours.size()) continue;

    int worstPil = 0, worstMagick = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      if (f.tolerance < 0) {  // 5-5-5: compare the 5-bit values
        worstPil = std::max(worstPil, std::abs(Q5(ours[i]) - Q5(pil[i])));
        worstMagick = std::max(worstMagick, std::abs(Q5(ours[i]) - Q5(mag[i])));
      } else {
        worstPil = std::max(worstPil, std::abs(ours[i] - pil[i]));
        worstMagick = std::max(worstMagick, std::abs(ours[i] - mag[i]));
      }
    }
    // A tolerance of -1 becomes 0 here, applied to the 5-bit values. The 5-6-5 file allows 6 on
    // every channel.
    const int allowed = std::max(f.tolerance, 0);
    EXPECT_LE(worstMagick, allowed) << "against ImageMagick";
    // Pillow reads the 32-bit ARGB bitfields file's alpha as premultiplied or
    // not depending on version; its colour channels are compared elsewhere.
    if (std::string(f.name) != "im_argb.bmp") {
      EXPECT_LE(worstPil, allowed) << "against Pillow";
    }
  }
}

// A valid file built byte by byte, to be broken by the cases below.
Bytes MakeFile(int width, int height, int bpp, uint32_t compression = BI_RGB,
               std::vector<uint32_t> masks = {}) {
  // Data begins at 54 + 4 × masks + palette bytes: 54 at 24 bits, 1078 for the 8-bit base with its
  // 1024-byte palette, and 66 for the 16-bit base with three masks.
  const size_t table = bpp <= 8 ? 4u << bpp : 0;
  const size_t stride = static_cast<size_t>(DibStride(width, bpp));
  const size_t off = 54 + masks.size() * 4 + table;
  // Pixel bytes are filled with 0x33, so a loaded image differs from a freshly zeroed one.
  Bytes b(off + stride * height, 0x33);
  b[0] = 'B', b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  Put32(b, 6, 0);
  Put32(b, 10, static_cast<uint32_t>(off));
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<uint32_t>(width));
  Put32(b, 22, static_cast<uint32_t>(height));
  Put16(b, 26, 1);
  Put16(b, 28, static_cast<uint16_t>(bpp));
  Put32(b, 30, compression);
  Put32(b, 34, static_cast<uint32_t>(stride * height));
  // Resolution, biClrUsed (offset 46) and biClrImportant are zero, so the 8-bit base's palette
  // size comes from the bit count.
  for (size_t i = 38; i < 54; ++i) b[i] = 0;
  for (size_t i = 0; i < masks.size(); ++i) Put32(b, 54 + 4 * i, masks[i]);
  // Palette bytes count 0, 1, 2, and so on, so no two entries are equal.
  for (size_t i = 0; i < table; ++i) b[54 + masks.size() * 4 + i] = static_cast<uint8_t>(i);
  return b;
}

// Each case takes a valid 8×4 base and breaks one field. It expects the same code from bmpinfo and
// from loadbmp, and it checks that a failed call writes neither the caller's header nor the
// pixels.
TEST(Vic32Refuses, MalformedFilesWithoutTouchingTheCallersMemory) {
  // Which valid file a case starts from: 24-bit, 8-bit with a palette, or 16-bit with 5-6-5 bit
  // fields.
  enum Base { k24, k8, k16Fields };
  const struct {
    const char* name;
    Base base;
    std::function<void(Bytes&)> breakIt;
    int expected;
  } cases[] = {
      {"empty file", k24, [](Bytes& b) { b.clear(); }, kTruncated},
      {"signature only", k24, [](Bytes& b) { b.resize(2); }, kTruncated},
      {"cut inside the info header", k24, [](Bytes& b) { b.resize(30); }, kTruncated},
      {"cut inside the colour table", k8, [](Bytes& b) { b.resize(300); }, kTruncated},
      {"cut inside the masks", k16Fields, [](Bytes& b) { b.resize(60); }, kTruncated},
      {"last pixel byte missing", k24, [](Bytes& b) { b.pop_back(); }, kTruncated},
      {"not BM", k24, [](Bytes& b) { b[0] = 'X'; }, kNotBitmap},
      {"header size 0", k24, [](Bytes& b) { Put32(b, 14, 0); }, kBadHeader},
      {"header size 39", k24, [](Bytes& b) { Put32(b, 14, 39); }, kBadHeader},
      {"header size 41", k24, [](Bytes& b) { Put32(b, 14, 41); }, kBadHeader},
      {"header size 4G-1", k24, [](Bytes& b) { Put32(b, 14, 0xFFFFFFFF); }, kBadHeader},
      {"header 124 bytes past the end", k24, [](Bytes& b) { Put32(b, 14, 124); b.resize(100); }, kTruncated},
      {"width 0", k24, [](Bytes& b) { Put32(b, 18, 0); }, kBadHeader},
      {"negative width", k24, [](Bytes& b) { Put32(b, 18, static_cast<uint32_t>(-8)); }, kBadHeader},
      {"height 0", k24, [](Bytes& b) { Put32(b, 22, 0); }, kBadHeader},
      {"height INT32_MIN", k24, [](Bytes& b) { Put32(b, 22, 0x80000000u); }, kBadHeader},
      {"70000 x 70000", k24, [](Bytes& b) { Put32(b, 18, 70000); Put32(b, 22, 70000); }, kTooLarge},
      {"width INT32_MAX", k24, [](Bytes& b) { Put32(b, 18, 0x7FFFFFFF); }, kTooLarge},
      {"4 GiB of rows (wraps to 0 in 32 bits)", k24,
       [](Bytes& b) { Put32(b, 18, 65536); Put32(b, 22, 16384); Put16(b, 28, 32); }, kTooLarge},
      {"top-down 4 GiB", k24,
       [](Bytes& b) { Put32(b, 18, 65536); Put32(b, 22, static_cast<uint32_t>(-16384)); Put16(b, 28, 32); },
       kTooLarge},
      {"width above the dimension cap", k8, [](Bytes& b) { Put32(b, 18, (1 << 20) + 1); Put32(b, 22, 1); },
       kTooLarge},
      {"claims more rows than the file holds", k24, [](Bytes& b) { Put32(b, 22, 5); }, kTruncated},
      {"pixel offset past the end", k24, [](Bytes& b) { Put32(b, 10, 0xFFFFFFF0u); }, kTruncated},
      {"pixel offset at the end", k24, [](Bytes& b) { Put32(b, 10, static_cast<uint32_t>(b.size())); }, kTruncated},
      {"pixel offset inside the header", k24, [](Bytes& b) { Put32(b, 10, 20); }, kBadHeader},
      {"pixel offset before the masks end", k16Fields, [](Bytes& b) { Put32(b, 10, 58); }, kBadHeader},
      {"no room for the colour table", k8, [](Bytes& b) { Put32(b, 10, 54); }, kBadHeader},
      {"256 colours named, no room", k8, [](Bytes& b) { Put32(b, 10, 54); Put32(b, 46, 256); }, kBadHeader},
      {"257 colours at 8 bits", k8, [](Bytes& b) { Put32(b, 46, 257); }, kBadHeader},
      {"4G-1 colours", k8, [](Bytes& b) { Put32(b, 46, 0xFFFFFFFF); }, kBadHeader},
      {"0 bits per pixel", k24, [](Bytes& b) { Put16(b, 28, 0); }, kUnsupported},
      {"2 bits per pixel", k24, [](Bytes& b) { Put16(b, 28, 2); }, kUnsupported},
      {"7 bits per pixel", k24, [](Bytes& b) { Put16(b, 28, 7); }, kUnsupported},
      {"48 bits per pixel", k24, [](Bytes& b) { Put16(b, 28, 48); }, kUnsupported},
      {"RLE8", k8, [](Bytes& b) { Put32(b, 30, 1); }, kUnsupported},
      {"RLE4", k8, [](Bytes& b) { Put32(b, 30, 2); }, kUnsupported},
      {"JPEG", k24, [](Bytes& b) { Put32(b, 30, 4); }, kUnsupported},
      {"PNG", k24, [](Bytes& b) { Put32(b, 30, 5); }, kUnsupported},
      {"bit fields at 24 bits", k24, [](Bytes& b) { Put32(b, 30, BI_BITFIELDS); }, kUnsupported},
      {"bit fields at 8 bits", k8, [](Bytes& b) { Put32(b, 30, BI_BITFIELDS); }, kUnsupported},
      {"compression 0x7FFFFFFF", k24, [](Bytes& b) { Put32(b, 30, 0x7FFFFFFF); }, kUnsupported},
      {"overlapping masks", k16Fields, [](Bytes& b) { Put32(b, 58, 0xFC00); }, kBadHeader},
      {"mask with a gap", k16Fields, [](Bytes& b) { Put32(b, 54, 0xF801); }, kBadHeader},
      {"all masks zero", k16Fields, [](Bytes& b) { Put32(b, 54, 0); Put32(b, 58, 0); Put32(b, 62, 0); }, kBadHeader},
      {"mask beyond 16 bits", k16Fields, [](Bytes& b) { Put32(b, 54, 0x1F0000); }, kBadHeader},
  };
  ScratchDir dir;
  const std::string path = dir / "bad.bmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.base == k24 ? MakeFile(8, 4, 24)
                 : c.base == k8 ? MakeFile(8, 4, 8)
                                : MakeFile(8, 4, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F});
    c.breakIt(file);
    WriteFile(path, file);

    // The header is filled with 0xAB, so any byte bmpinfo writes is detected.
    BITMAPINFOHEADER h;
    std::memset(&h, 0xAB, sizeof h);
    EXPECT_EQ(bmpinfo(path.c_str(), &h), c.expected);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof h, [](uint8_t v) { return v == 0xAB; })) << "header written";

    Image im;
    // The image matches the base's geometry, so loadbmp fails for the file's own fault and not
    // with kMismatch.
    ASSERT_EQ(allocimage(im.get(), 8, 4, c.base == k24 ? 24 : c.base == k8 ? 8 : 16), 0);
    std::memset(im->pixels, 0x5A, im->imageSize);
    EXPECT_EQ(loadbmp(path.c_str(), im.get()), c.expected);
    EXPECT_TRUE(std::all_of(im->pixels, im->pixels + im->imageSize, [](uint8_t v) { return v == 0x5A; }))
        << "pixels written";
  }
  // The valid bases themselves load, so each case fails for its own reason.
  for (Bytes file : {MakeFile(8, 4, 24), MakeFile(8, 4, 8), MakeFile(8, 4, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x1F})}) {
    WriteFile(path, file);
    Image im;
    EXPECT_EQ(LoadFile(path, im), 0);
  }
}

// A missing file, a directory and a device all give kOpenFailed, while a null name or a null
// header gives kBadArgument.
TEST(Vic32Refuses, WhatIsNotARegularFile) {
  ScratchDir dir;
  BITMAPINFOHEADER h{};
  EXPECT_EQ(bmpinfo((dir / "missing.bmp").c_str(), &h), kOpenFailed);
  EXPECT_EQ(bmpinfo(dir.Path().c_str(), &h), kOpenFailed);
  EXPECT_EQ(bmpinfo("/dev/zero", &h), kOpenFailed);
  EXPECT_EQ(bmpinfo(nullptr, &h), kBadArgument);
  EXPECT_EQ(bmpinfo((dir / "missing.bmp").c_str(), nullptr), kBadArgument);
}

TEST(Vic32Load, IntoAnImageOfAnotherSizeOrDepthFailsCleanly) {
  ScratchDir dir;
  const std::string path = dir / "ok.bmp";
  WriteFile(path, MakeFile(8, 4, 24));
  const struct {
    int width, height, depth;
  } wrong[] = {{9, 4, 24}, {8, 5, 24}, {7, 4, 24}, {8, 4, 32}, {8, 4, 16}, {8, 4, 8}};
  for (const auto& w : wrong) {
    SCOPED_TRACE(std::to_string(w.width) + "x" + std::to_string(w.height) + "x" + std::to_string(w.depth));
    Image im;
    ASSERT_EQ(allocimage(im.get(), w.width, w.height, w.depth), 0);
    std::memset(im->pixels, 0x5A, im->imageSize);
    EXPECT_EQ(loadbmp(path.c_str(), im.get()), kMismatch);
    EXPECT_TRUE(std::all_of(im->pixels, im->pixels + im->imageSize, [](uint8_t v) { return v == 0x5A; }));
  }
  // A descriptor that allocimage never filled, or a null pointer, gives kNoImage.
  ImageDescriptor zeroed{};
  EXPECT_EQ(loadbmp(path.c_str(), &zeroed), kNoImage);
  EXPECT_EQ(loadbmp(path.c_str(), nullptr), kNoImage);
  // A descriptor whose geometry was changed after allocimage is not trusted.
  Image tampered;
  ASSERT_EQ(allocimage(tampered.get(), 8, 4, 24), 0);
  // Geometry that no longer matches the allocation is refused with kNoImage.
  tampered->height = 400;
  EXPECT_EQ(loadbmp(path.c_str(), tampered.get()), kNoImage);
  // The allocated height is restored before `tampered` goes out of scope.
  tampered->height = 4;
}

TEST(Vic32Image, AllocateDescribeAndFree) {
  const struct {
    int width, height, depth, expected;
  } refused[] = {
      {0, 4, 24, kBadArgument},        {-1, 4, 24, kBadArgument},          {4, 0, 24, kBadArgument},
      {4, INT_MIN, 24, kBadArgument},  {4, 4, 0, kBadArgument},            {4, 4, 2, kBadArgument},
      {4, 4, 15, kBadArgument},        {4, 4, 48, kBadArgument},           {(1 << 20) + 1, 1, 1, kTooLarge},
      {70000, 70000, 24, kTooLarge},   {65536, 16384, 32, kTooLarge},      {1, (1 << 20) + 1, 1, kTooLarge},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + "x" + std::to_string(r.depth));
    ImageDescriptor d{};
    EXPECT_EQ(allocimage(&d, r.width, r.height, r.depth), r.expected);
    // A refused allocation leaves both pointers null.
    EXPECT_EQ(d.pixels, nullptr);
    EXPECT_EQ(d.info, nullptr);
  }
  EXPECT_EQ(allocimage(nullptr, 4, 4, 24), kBadArgument);

  for (int depth : kDepths) {
    SCOPED_TRACE(depth);
    ImageDescriptor d{};
    // A top-down file's negative height gives the same bottom-up image.
    ASSERT_EQ(allocimage(&d, 5, -3, depth), 0);
    const auto* ih = static_cast<const BITMAPINFOHEADER*>(d.info);
    const uint32_t stride = static_cast<uint32_t>(DibStride(5, depth));
    EXPECT_EQ(ih->biSize, 40u);
    EXPECT_EQ(ih->biWidth, 5);
    EXPECT_EQ(ih->biHeight, 3);
    EXPECT_EQ(ih->biPlanes, 1);
    EXPECT_EQ(ih->biBitCount, depth);
    EXPECT_EQ(ih->biCompression, BI_RGB);
    // At 5 pixels wide, biSizeImage and imageSize both equal three rows of DibStride bytes.
    EXPECT_EQ(ih->biSizeImage, stride * 3);
    EXPECT_EQ(d.imageSize, stride * 3);
    EXPECT_TRUE(std::all_of(d.pixels, d.pixels + d.imageSize, [](uint8_t v) { return v == 0; }));
    // At depths up to 8, the palette holds all 2^depth entries; entry 0 has red 0, and the last
    // entry has green 255.
    if (depth <= 8) {
      const int n = 1 << depth;
      EXPECT_EQ(ih->biClrUsed, static_cast<uint32_t>(n));
      EXPECT_EQ(Table(d)[0].rgbRed, 0);
      EXPECT_EQ(Table(d)[n - 1].rgbGreen, 255);
    }
    EXPECT_EQ(freeimage(&d), 0);
    EXPECT_EQ(d.pixels, nullptr);
    EXPECT_EQ(d.info, nullptr);
    // After a free, both pointers are null, so a second free reports an error.
    EXPECT_NE(freeimage(&d), 0);  // a second free finds nothing to release
  }
  ImageDescriptor zeroed{};
  EXPECT_EQ(freeimage(&zeroed), kNoImage);
  EXPECT_EQ(freeimage(nullptr), kBadArgument);
  // resize and savebmp refuse a descriptor that was never allocated, even before the path is
  // considered.
  EXPECT_EQ(resize(&zeroed, &zeroed), kNoImage);
  EXPECT_EQ(savebmp("/nonexistent/never.bmp", &zeroed, 0), kNoImage);
}

TEST(Vic32Save, ReplacesTheFileWholeAndLeavesNothingBehind) {
  ScratchDir dir;
  const std::string path = dir / "frame.bmp";
  // The old file holds 100000 bytes, more than the new image, so rewriting it in place would show
  // through the open descriptor.
  const std::string old(100000, 'o');
  std::ofstream(path) << old;
  const int oldFd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);

  Image im;
  ASSERT_EQ(allocimage(im.get(), 16, 8, 24), 0);
  FillRandom(im.d, 7);
  ASSERT_EQ(savebmp(path.c_str(), im.get(), 0), 0);

  // The old file was replaced, not rewritten in place: a reader holding it
  // still sees all of the old content.
  std::string seen(old.size() + 10, '\0');
  // The read asks for 10 bytes more than the old size; getting exactly the old size shows the old
  // file kept its length.
  EXPECT_EQ(::pread(oldFd, seen.data(), seen.size(), 0), static_cast<ssize_t>(old.size()));
  seen.resize(old.size());
  EXPECT_EQ(seen, old);
  ::close(oldFd);

  Image back;
  ASSERT_EQ(LoadFile(path, back), 0);
  EXPECT_EQ(ToRgb(back.d), ToRgb(im.d));
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    return names;
  };
  // Only frame.bmp remains, so savebmp leaves no helper file behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.bmp"});

  // A name at the length limit of one folder entry.
  const std::string longName = std::string(251, 'n') + ".bmp";
  EXPECT_EQ(savebmp((dir / longName).c_str(), im.get(), 0), 0);
  EXPECT_TRUE(fs::exists(dir / longName));
  fs::remove(dir / longName);

  // A missing folder, and a name that is already a directory, both give kWriteFailed; the check
  // after them shows no stray file was left.
  EXPECT_EQ(savebmp((dir / "no/such/folder.bmp").c_str(), im.get(), 0), kWriteFailed);
  fs::create_directory(dir / "taken");
  EXPECT_EQ(savebmp((dir / "taken").c_str(), im.get(), 0), kWriteFailed);
  auto names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame.bmp", "taken"}));
  EXPECT_TRUE(fs::is_empty(dir / "taken"));
  EXPECT_EQ(savebmp(nullptr, im.get(), 0), kBadArgument);
}

// Drive-letter names go through the platform's path mapping in every call
// that takes a file name: C: is the folder ZORV_DRIVE_C names, and names
// match existing files without regard to case.
TEST(Vic32Paths, DriveLetterNamesMapToTheDriveFolder) {
  ScratchDir dir;
  const char* before = std::getenv("ZORV_DRIVE_C");
  const std::string saved = before ? before : "";
  ::setenv("ZORV_DRIVE_C", dir.Path().c_str(), 1);

  Image im;
  ASSERT_EQ(allocimage(im.get(), 6, 2, 24), 0);
  FillRandom(im.d, 3);
  // A lower-case drive letter with backslashes creates the file with its name spelled as given.
  EXPECT_EQ(savebmp("c:\\QelTmp.Tmp", im.get(), 0), 0);
  EXPECT_TRUE(fs::exists(dir / "QelTmp.Tmp"));
  BITMAPINFOHEADER h{};
  // Different case in the name still finds the existing file.
  EXPECT_EQ(bmpinfo("C:\\QELTMP.TMP", &h), 0);
  Image back;
  ASSERT_EQ(allocimage(back.get(), h.biWidth, h.biHeight, h.biBitCount), 0);
  EXPECT_EQ(loadbmp("c:\\qeltmp.tmp", back.get()), 0);
  EXPECT_EQ(ToRgb(back.d), ToRgb(im.d));
  // Replacing it keeps the one file under its first spelling.
  EXPECT_EQ(savebmp("C:\\QELTMP.TMP", back.get(), 0), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"QelTmp.Tmp"});

  if (before)
    ::setenv("ZORV_DRIVE_C", saved.c_str(), 1);
  else
    ::unsetenv("ZORV_DRIVE_C");
}

// The shared library shows its six functions and nothing else.
TEST(Vic32Library, ExportsExactlyItsSixFunctions) {
  // Lists the names of defined dynamic symbols, sorted. Any seventh export, or a missing one,
  // changes the string.
  RunResult r = Shell("nm -D --defined-only " + Quote(VIC32_LIBRARY_PATH) + " | awk '{print $3}' | sort");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "allocimage\nbmpinfo\nfreeimage\nloadbmp\nresize\nsavebmp\n");
}

}  // namespace
