// CPU cost of VideoWindow::Present for 704x576 BGR24 frames under Xvfb,
// beside a plain memcpy of the same frame measured in the same run.
//
//   display_present_bench [frames]
//
// For each screen depth (24, 16, 15, and 24 without MIT-SHM) it prints the process CPU time per
// presented frame (our side only: Xvfb is another process), 1:1 into a
// 704x576 window and scaled into 700x580, and the ratio to the memcpy.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/display/video_window.h"
#include "xvfb.h"

using platform::display::VideoWindow;

namespace {

constexpr int kWidth = 704, kHeight = 576;

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double WallSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Two different pictures, so every frame changes every pixel.
std::vector<std::vector<uint8_t>> MakeFrames() {
  std::vector<std::vector<uint8_t>> frames(2, std::vector<uint8_t>(size_t(kWidth) * kHeight * 3));
  for (int f = 0; f < 2; ++f)
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &frames[f][(size_t(y) * kWidth + x) * 3];
        p[0] = uint8_t(x + f * 64), p[1] = uint8_t(y + f * 32), p[2] = uint8_t((x ^ y) + f * 16);
      }
  return frames;
}

double MemcpyCpuPerFrame(const std::vector<std::vector<uint8_t>>& frames, int count) {
  std::vector<uint8_t> target(frames[0].size());
  double start = CpuSeconds();
  for (int i = 0; i < count; ++i) {
    std::memcpy(target.data(), frames[i & 1].data(), target.size());
    asm volatile("" : : "r"(target.data()) : "memory");  // keep the copy
  }
  return (CpuSeconds() - start) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
  auto frames = MakeFrames();
  std::printf("Present of %d frames of %dx%d BGR24: CPU ms per frame, and its ratio to a memcpy of the frame\n", count,
              kWidth, kHeight);
  std::printf("%-10s %-10s %10s %10s %10s %8s\n", "screen", "window", "present", "wall", "memcpy", "ratio");
  int status = 0;
  struct Server {
    int depth;
    bool sharedMemory;
  } servers[] = {{24, true}, {16, true}, {15, true}, {24, false}};
  for (const Server& server : servers) {
    const int depth = server.depth;
    zorv::test::XvfbSession xvfb(800, 640, depth,
                                 server.sharedMemory ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"-extension", "MIT-SHM"});
    if (!xvfb.Ok()) {
      std::fprintf(stderr, "Xvfb at depth %d: %s\n", depth, xvfb.Error().c_str());
      status = 1;
      continue;
    }
    zorv::test::OwnerWindow owner(0, 0, 800, 640);
    auto window = VideoWindow::Create();
    window->SetOwner(owner.Id());
    window->SetVisible(true);
    struct Size {
      int width, height;
    } sizes[] = {{kWidth, kHeight}, {700, 580}};
    for (const Size& s : sizes) {
      window->SetPosition(0, 0, s.width, s.height);
      VideoWindow::Frame frame{nullptr, kWidth, kHeight, kWidth * 3, VideoWindow::PixelLayout::BGR24, true};
      for (int i = 0; i < 20; ++i) {  // warm up: image, tables, caches
        frame.data = frames[i & 1].data();
        window->Present(frame);
      }
      double memcpyBefore = MemcpyCpuPerFrame(frames, count);
      double cpu0 = CpuSeconds(), wall0 = WallSeconds();
      for (int i = 0; i < count; ++i) {
        frame.data = frames[i & 1].data();
        window->Present(frame);
      }
      double present = (CpuSeconds() - cpu0) / count, wall = (WallSeconds() - wall0) / count;
      double memcpyAfter = MemcpyCpuPerFrame(frames, count);
      double copy = (memcpyBefore + memcpyAfter) / 2;
      char size[32];
      std::snprintf(size, sizeof size, "%dx%d", s.width, s.height);
      char screen[32];
      std::snprintf(screen, sizeof screen, "%d%s", depth, server.sharedMemory ? "" : " no-shm");
      std::printf("%-10s %-10s %10.3f %10.3f %10.3f %8.1f\n", screen, size, present * 1e3, wall * 1e3, copy * 1e3,
                  present / copy);
    }
  }
  return status;
}
