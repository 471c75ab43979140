// Shared helpers of the imaging library's tests: a scratch folder, running the
// outside judges (Pillow under /usr/bin/python3, ImageMagick's /usr/bin/convert),
// and an independent decoding of in-memory images to RGB for comparisons.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "components/vic32/vic32.h"
#include "components/vic32/vic32_errors.h"
#include "platform/display/dib.h"
#include "tests/support/temp_dir.h"

namespace vic32_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using ScratchDir = zorv_test::TempDir;

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and captures its standard output.
inline RunResult Shell(const std::string& command) {
  RunResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs a Pillow script (given as text) with arguments; fails the test when
// the script fails.
inline std::string Python(const ScratchDir& dir, const std::string& script, const std::string& args = "") {
  const std::string path = dir / "judge.py";
  std::ofstream(path) << script;
  RunResult r = Shell("/usr/bin/python3 " + Quote(path) + " " + args);
  EXPECT_EQ(r.status, 0) << "python judge failed: " << r.out;
  return r.out;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ImageMagick's decoding of each file as R, G, B bytes, top row first, from
// one run of /usr/bin/convert.
inline std::vector<Bytes> MagickDecode(const ScratchDir& dir, const std::vector<std::string>& paths) {
  std::string command = "/usr/bin/convert";
  for (const auto& p : paths) command += " " + Quote(p);
  command += " -depth 8 +adjoin " + Quote("rgb:" + (dir / "magick-%03d.rgb"));
  EXPECT_EQ(Shell(command).status, 0) << command;
  std::vector<Bytes> decoded;
  for (size_t i = 0; i < paths.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "magick-%03zu.rgb", i);
    decoded.push_back(ReadFile(dir / name));
  }
  return decoded;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

inline const RGBQUAD* Table(const ImageDescriptor& im) {
  return reinterpret_cast<const RGBQUAD*>(static_cast<const uint8_t*>(im.info) + sizeof(BITMAPINFOHEADER));
}
inline RGBQUAD* Table(ImageDescriptor& im) {
  return reinterpret_cast<RGBQUAD*>(static_cast<uint8_t*>(im.info) + sizeof(BITMAPINFOHEADER));
}

// The image as R, G, B bytes, top row first, decoded here from the DIB rules
// (16-bit pixels expanded by bit replication).
inline Bytes ToRgb(const ImageDescriptor& im) {
  Bytes rgb;
  rgb.reserve(static_cast<size_t>(im.width) * im.height * 3);
  for (int y = im.height - 1; y >= 0; --y) {
    const uint8_t* row = im.pixels + static_cast<size_t>(y) * im.stride;
    for (int x = 0; x < im.width; ++x) {
      uint8_t r = 0, g = 0, b = 0;
      switch (im.bitCount) {
        case 24: b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2]; break;
        case 32: b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2]; break;
        case 16: {
          const unsigned p = row[2 * x] | (row[2 * x + 1] << 8);
          auto expand = [](unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
          b = expand(p & 31), g = expand((p >> 5) & 31), r = expand((p >> 10) & 31);
          break;
        }
        default: {
          const int bpp = im.bitCount;
          const long bit = static_cast<long>(x) * bpp;
          const int index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
          const RGBQUAD c = Table(im)[index];
          b = c.rgbBlue, g = c.rgbGreen, r = c.rgbRed;
        }
      }
      rgb.insert(rgb.end(), {r, g, b});
    }
  }
  return rgb;
}

// Channel value to 5 bits, rounding to nearest: how 16-bit comparisons are made
// whatever expansion a reader uses.
inline uint8_t Q5(uint8_t c) { return static_cast<uint8_t>((c * 31 + 127) / 255); }
inline Bytes Quantize5(Bytes rgb) {
  for (auto& c : rgb) c = Q5(c);
  return rgb;
}

// Fills the image (and its colour table) with reproducible noise.
inline void FillRandom(ImageDescriptor& im, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < im.imageSize; ++i) im.pixels[i] = static_cast<uint8_t>(rng());
  if (im.bitCount == 16)  // the unused top bit stays clear, as readers may keep it
    for (int y = 0; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x) im.pixels[static_cast<size_t>(y) * im.stride + 2 * x + 1] &= 0x7F;
  for (int i = 0; i < im.colors; ++i)
    Table(im)[i] = RGBQUAD{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0};
}

// Descriptor that frees itself.
struct Image {
  ImageDescriptor d{};
  ~Image() { freeimage(&d); }
  ImageDescriptor* operator->() { return &d; }
  ImageDescriptor* get() { return &d; }
};

}  // namespace vic32_test
