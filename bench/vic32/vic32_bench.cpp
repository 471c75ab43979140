// libVIC32 scaling benchmark against its peers on the same 24-bit bitmap:
// ImageMagick's `convert -resize` and ffmpeg's swscale (area / bilinear).
//
//   vic32_bench [WORKDIR]          runs everything, prints times, ratios, PSNR
//   vic32_bench job SRC DST W H    one load + resize + save, as a program run
//
// Ratios are our time / the peer's, process against process (each a fresh
// program that reads, scales and writes the file) in rotated rounds; and
// ImageMagick's own -bench loop (all its threads) against our in-process job,
// for the record.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "components/vic32/vic32.h"
#include "platform/display/dib.h"

namespace zb = zorv::bench;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Calls f once per run and returns the median wall time of those runs in milliseconds, so one slow
// run (a cold cache, say) does not move the result.
double TimeMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - start));
  }
  return zb::Summarize(t).median;
}

// Runs command through the shell and returns everything it wrote to standard output, or an empty
// string when popen fails; standard error is included only if the command redirects it, as
// MagickBenchMs does with 2>&1.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Owns one ImageDescriptor and frees it on destruction, so every early return in Load, Job and
// Psnr releases whatever was allocated.
struct Loaded {
  ImageDescriptor d{};
  ~Loaded() { freeimage(&d); }
};

// Reads the header for width, height and bit depth, allocates a matching image, then loads the
// pixels into it; && skips later steps once one fails, and success means all three returned 0.
bool Load(const std::string& path, Loaded& im) {
  BITMAPINFOHEADER h{};
  return bmpinfo(path.c_str(), &h) == 0 && allocimage(&im.d, h.biWidth, h.biHeight, h.biBitCount) == 0 &&
         loadbmp(path.c_str(), &im.d) == 0;
}

// Returns a process exit code (0 on success, 1 on any failure), because the same function serves
// as the "job" program run and the in-process timing; the output is always w by h at 24 bits.
int Job(const char* src, const char* dst, int w, int h) {
  Loaded in, out;
  if (!Load(src, in) || allocimage(&out.d, w, h, 24) != 0 || resize(&in.d, &out.d) != 0) return 1;
  return savebmp(dst, &out.d, 0) == 0 ? 0 : 1;
}

// PSNR of two 24-bit images of one size, in dB (inf when identical).
double Psnr(const std::string& a, const std::string& b) {
  Loaded x, y;
  if (!Load(a, x) || !Load(b, y) || x.d.width != y.d.width || x.d.height != y.d.height || x.d.bitCount != 24 ||
      y.d.bitCount != 24)
    return -1;
  // Only width*3 bytes of each row are compared, skipping stride padding; -1 above marks
  // unreadable or mismatched images.
  double sum = 0;
  for (int row = 0; row < x.d.height; ++row)
    for (int i = 0; i < x.d.width * 3; ++i) {
      const double e = x.d.pixels[row * x.d.stride + i] - y.d.pixels[row * y.d.stride + i];
      sum += e * e;
    }
  const double mse = sum / (3.0 * x.d.width * x.d.height);
  // For example an mse of 1 gives 10*log10(65025), about 48.1 dB.
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// A camera-like test picture: smooth fractal noise in colour, hard-edged
// shapes and fine grain.
void MakePicture(const std::string& path, int w, int h) {
  Loaded im;
  allocimage(&im.d, w, h, 24);
  std::mt19937 rng(42);
  std::vector<float> acc(static_cast<size_t>(w) * h * 3, 0.f);
  // Cells of 128, 64, 32, 16, 8, 4 and 2 pixels give seven octaves whose amplitude halves each
  // time: 90, 45, 22.5 and so on.
  for (int octave = 0, cell = 128; cell >= 2; ++octave, cell /= 2) {
    // The +2 keeps ix+1 inside the grid: for x = w-1, ix is at most w/cell, so ix+1 is at most
    // w/cell+1, below gw.
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<float> grid(static_cast<size_t>(gw) * gh * 3);
    for (auto& g : grid) g = std::uniform_real_distribution<float>(-1, 1)(rng);
    const float amp = 90.f / static_cast<float>(1 << octave);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float fx = static_cast<float>(x) / cell, fy = static_cast<float>(y) / cell;
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        const float tx = fx - ix, ty = fy - iy;
        for (int c = 0; c < 3; ++c) {
          auto g = [&](int gx, int gy) { return grid[(static_cast<size_t>(gy) * gw + gx) * 3 + c]; };
          // Bilinear blend of the four grid values around the pixel, weighted by its fractional
          // position tx, ty.
          const float v = (g(ix, iy) * (1 - tx) + g(ix + 1, iy) * tx) * (1 - ty) +
                          (g(ix, iy + 1) * (1 - tx) + g(ix + 1, iy + 1) * tx) * ty;
          acc[(static_cast<size_t>(y) * w + x) * 3 + c] += amp * v;
        }
      }
  }
  // Forty shapes with radius 5 to 64, clipped to the image: odd s fill the whole square of side
  // 2r, even s only the disc. The colour replaces the accumulated noise rather than adding to it.
  for (int s = 0; s < 40; ++s) {
    const int cx = rng() % w, cy = rng() % h, r = 5 + rng() % 60;
    const float col[3] = {float(rng() % 256) - 128, float(rng() % 256) - 128, float(rng() % 256) - 128};
    for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x)
        if ((s % 2) || (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
          for (int c = 0; c < 3; ++c) acc[(static_cast<size_t>(y) * w + x) * 3 + c] = col[c];
  }
  std::normal_distribution<float> grain(0, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x) {
      // Adding 128 centres the signed values; grain has a standard deviation of 4, and the clamp
      // keeps each byte in 0..255.
      const float v = 128 + acc[static_cast<size_t>(y) * w * 3 + x] + grain(rng);
      // Picture row y goes to descriptor row h-1-y, so rows are stored bottom-up.
      im.d.pixels[(h - 1 - y) * im.d.stride + x] = static_cast<uint8_t>(std::clamp(v, 0.f, 255.f));
    }
  savebmp(path.c_str(), &im.d, 0);
}

// Seconds per iteration of ImageMagick's own -bench loop, best thread count.
double MagickBenchMs(const std::string& src, const std::string& dst, int w, int h, int iterations) {
  // The paths are single-quoted for the shell, "!" forces the exact size whatever the aspect
  // ratio, and 2>&1 captures the -bench report.
  const std::string out = Capture("/usr/bin/convert '" + src + "' -bench " + std::to_string(iterations) +
                                  " -resize " + std::to_string(w) + "x" + std::to_string(h) + "! 'BMP3:" + dst +
                                  "' 2>&1");
  double best = 0;
  // Each "ips" is preceded by its number; stepping back to the space before it and parsing there
  // gives that rate, and the highest rate across thread counts wins. For example, "12.5 ips"
  // becomes 1000/12.5 = 80 ms, while no match gives -1.
  for (size_t pos = 0; (pos = out.find("ips", pos)) != std::string::npos; ++pos) {
    size_t start = out.rfind(' ', pos);
    const double ips = std::atof(out.c_str() + start + 1);
    best = std::max(best, ips);
  }
  return best > 0 ? 1000.0 / best : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Job mode needs exactly five arguments after the program name; the rounds below start this
  // binary in this mode as a child process.
  if (argc == 6 && std::string(argv[1]) == "job") return Job(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));

  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vic32-bench";
  fs::create_directories(dir);
  // Resolved through /proc/self/exe, so the child runs this very binary whatever the working
  // directory.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string src = (dir / "src.bmp").string();
  // Fixed seeds make the source picture the same on every run.
  MakePicture(src, 704, 576);
  const bool haveFfmpeg = ::access("/usr/bin/ffmpeg", X_OK) == 0;
  constexpr int kInProcess = 40, kProcesses = 15;

  std::printf("libVIC32 resize benchmark: 704x576 24-bit source, medians of %d in-process runs, %d rounds of process "
              "runs in rotated order\n",
              kInProcess, kProcesses);
  // Halving and doubling each dimension of the 704x576 source.
  for (auto [w, h] : {std::pair{352, 288}, std::pair{1408, 1152}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string ours = (dir / ("ours_" + size + ".bmp")).string();
    const std::string magick = (dir / ("magick_" + size + ".bmp")).string();
    const std::string ff = (dir / ("ffmpeg_" + size + ".bmp")).string();

    Loaded in, out;
    Load(src, in);
    allocimage(&out.d, w, h, 24);
    // resizeMs times scaling alone on images already in memory; jobMs adds file load and save and
    // also leaves our output file for Psnr.
    const double resizeMs = TimeMs(kInProcess, [&] { resize(&in.d, &out.d); });
    const double jobMs = TimeMs(kInProcess, [&] { Job(src.c_str(), ours.c_str(), w, h); });
    const std::vector<std::string> oursArgs = {self, "job", src, ours, std::to_string(w), std::to_string(h)};
    const std::vector<std::string> magickArgs = {"/usr/bin/convert", src, "-resize", size + "!", "BMP3:" + magick};
    // Area averaging when shrinking, bilinear when enlarging, chosen by comparing w with the
    // source width.
    const std::string flags = w < 704 ? "area" : "bilinear";
    const std::vector<std::string> ffArgs = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src,
                                             "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h) +
                                                        ":flags=" + flags, "-pix_fmt", "bgr24", ff};
    // Process against process (read, scale, write), in rotated rounds.
    auto wall = [](const std::vector<std::string>& args) {
      // args is captured by reference; the argument vectors outlive Rounds within this iteration.
      // A failed run yields NAN.
      return [&args] {
        zb::Exit e = zb::Run(args);
        return e.ok ? e.wallMs : NAN;
      };
    };
    std::vector<std::function<double()>> sides = {wall(oursArgs), wall(magickArgs)};
    if (haveFfmpeg) sides.push_back(wall(ffArgs));
    // t[i] follows the order of sides: 0 ours, 1 convert, 2 ffmpeg when present.
    const auto t = zb::Rounds(kProcesses, sides);
    const double magickBench = MagickBenchMs(src, magick, w, h, 20);
    // A plain convert run rewrites its output file just before Psnr reads it.
    zb::Run(magickArgs);

    std::printf("\n704x576 -> %s, 24 bits (%s)\n", size.c_str(), w < 704 ? "shrink: area average" : "enlarge: bilinear");
    std::printf("  ours in-process:    resize %.2f ms, load+resize+save %.2f ms\n", resizeMs, jobMs);
    std::printf("  process, wall:      ours %s ms, convert -resize %s ms\n", zb::Text(zb::Summarize(t[0]), "%.1f").c_str(),
                zb::Text(zb::Summarize(t[1]), "%.1f").c_str());
    if (magickBench > 0)
      std::printf("  convert -bench:     %.2f ms per read+resize+write (best thread count) -> /ours in-process %.1fx\n",
                  magickBench, magickBench / jobMs);
    // snprintf truncates any text longer than the 96 bytes.
    char floor[96];
    std::snprintf(floor, sizeof floor, "ours in-process %.2f ms; PSNR against convert %.1f dB", jobMs,
                  Psnr(ours, magick));
    // Per-round ratios of our wall time to convert's, summarized across rounds.
    zb::Row("vic32 resize to " + size + " process", "ours/convert (wall)", zb::Summarize(zb::Ratios(t[0], t[1])), floor);
    if (haveFfmpeg) {
      std::printf("  process, wall:      ffmpeg scale flags=%s %s ms\n", flags.c_str(),
                  zb::Text(zb::Summarize(t[2]), "%.1f").c_str());
      std::snprintf(floor, sizeof floor, "ours in-process %.2f ms; PSNR against ffmpeg %s %.1f dB", jobMs, flags.c_str(),
                    Psnr(ours, ff));
      zb::Row("vic32 resize to " + size + " process", "ours/ffmpeg (wall)", zb::Summarize(zb::Ratios(t[0], t[2])),
              floor);
    }
  }
  return 0;
}
