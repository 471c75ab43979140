// Helpers of the still-frame tests: a private scratch folder, the outside
// judges (Pillow under /usr/bin/python3, ImageMagick's identify) and raw
// reads of bitmap headers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace stills_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using ScratchDir = zorv_test::TempDir;

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command; its standard output, and the exit status in `status`.
inline std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Pillow's view of bitmap files, one line each:
//   format width height mode lumaStddev minR maxR minG maxG minB maxB
inline std::vector<std::string> PillowDescribe(const ScratchDir& dir, const std::vector<std::string>& files) {
  const std::string script = dir / "describe.py";
  std::ofstream(script) << R"(import sys
from PIL import Image, ImageStat
for p in sys.argv[1:]:
    im = Image.open(p)
    im.load()
    rgb = im.convert('RGB')
    sd = ImageStat.Stat(rgb.convert('L')).stddev[0]
    ex = rgb.getextrema()
    print(im.format, im.size[0], im.size[1], im.mode, '%.2f' % sd, *[v for e in ex for v in e])
)";
  std::string args;
  for (const auto& f : files) args += " " + Quote(f);
  int status = 0;
  std::string out = Shell("/usr/bin/python3 " + Quote(script) + args + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct PillowInfo {
  std::string format;
  int width = 0, height = 0;
  std::string mode;
  double stddev = 0;
  int extrema[6] = {};
  bool Black() const {
    for (int v : extrema)
      if (v != 0) return false;
    return true;
  }
};

inline PillowInfo ParseInfo(const std::string& line) {
  PillowInfo info;
  std::istringstream in(line);
  in >> info.format >> info.width >> info.height >> info.mode >> info.stddev;
  for (int& v : info.extrema) in >> v;
  return info;
}

inline PillowInfo Describe(const ScratchDir& dir, const std::string& file) {
  auto lines = PillowDescribe(dir, {file});
  if (lines.size() != 1) {
    ADD_FAILURE() << "Pillow could not describe " << file;
    return {};
  }
  return ParseInfo(lines[0]);
}

// Largest difference of any channel between two images of one size, after
// Pillow decodes both to 8-bit RGB; -1 when they differ in size.
inline int PillowMaxDifference(const ScratchDir& dir, const std::string& a, const std::string& b) {
  const std::string script = dir / "difference.py";
  std::ofstream(script) << R"(import sys
from PIL import Image, ImageChops
a = Image.open(sys.argv[1]).convert('RGB')
b = Image.open(sys.argv[2]).convert('RGB')
if a.size != b.size:
    print(-1)
else:
    print(max(e[1] for e in ImageChops.difference(a, b).getextrema()))
)";
  int status = 0;
  std::string out = Shell("/usr/bin/python3 " + Quote(script) + " " + Quote(a) + " " + Quote(b) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return std::atoi(out.c_str());
}

// Mean difference over all channels of two images of one size, after
// Pillow decodes both to 8-bit RGB; -1 when they differ in size.
inline double PillowMeanDifference(const ScratchDir& dir, const std::string& a, const std::string& b) {
  const std::string script = dir / "mean_difference.py";
  std::ofstream(script) << R"(import sys
from PIL import Image, ImageChops, ImageStat
a = Image.open(sys.argv[1]).convert('RGB')
b = Image.open(sys.argv[2]).convert('RGB')
print(-1 if a.size != b.size else sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3)
)";
  int status = 0;
  std::string out = Shell("/usr/bin/python3 " + Quote(script) + " " + Quote(a) + " " + Quote(b) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return std::atof(out.c_str());
}

// ImageMagick's "FORMAT WIDTH HEIGHT" for a file (BMP3: a 40-byte info header).
inline std::string Identify(const std::string& file) {
  int status = 0;
  std::string out = Shell("/usr/bin/identify -format '%m %w %h' " + Quote(file) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t U32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0xDEADBEEFu;
}
inline uint16_t U16(const Bytes& b, size_t at) {
  return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0xBEEF;
}

}  // namespace stills_test
