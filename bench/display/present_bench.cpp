// CPU cost of VideoWindow::Present for 704x576 BGR24 frames under Xvfb.
//
//   display_present_bench [frames]
//
// First, on a 24-bit server with MIT-SHM, rotated rounds of three:
//   ours     Present of `frames` frames 1:1 into a 704x576 window
//   floor    a copy of the frame's bytes into a shared 32-bit image and
//            XShmPutImage with an XSync per frame: the least an X client
//            does to show a frame it is given (no conversion, no scaling);
//            a memcpy of the frame alone is printed beside it
//   ffmpeg   ffmpeg showing the same frames, read raw from the page cache,
//            through its SDL2 output; CPU per frame of the whole process
//            from wait4, start-up (a one-frame run) taken out
// CPU is this process's (or ffmpeg's) only: Xvfb is another process.
// Then, for each screen depth (24, 16, 15, and 24 without MIT-SHM), ours
// 1:1 and scaled into 700x580 beside a memcpy, for the record.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include "bench_common.h"
#include "platform/display/video_window.h"
#include "xvfb.h"

using platform::display::VideoWindow;
namespace zb = zorv::bench;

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

// CPU ms per frame of copying each frame's bytes into a shared 32-bit image
// and putting it into `window`, synced each frame; NaN when the server
// cannot.
double ShmPutMs(const std::vector<std::vector<uint8_t>>& frames, Window window, int count) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return NAN;
  double ms = NAN;
  XShmSegmentInfo shm{};
  XImage* image = XShmQueryExtension(display) ? XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                                         24, ZPixmap, nullptr, &shm, kWidth, kHeight)
                                         : nullptr;
  if (image) {
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shm)) {
      GC gc = XCreateGC(display, window, 0, nullptr);
      std::memset(image->data, 0x5a, size_t(image->bytes_per_line) * kHeight);
      double cpu0 = CpuSeconds();
      for (int i = 0; i < count; ++i) {
        std::memcpy(image->data, frames[size_t(i & 1)].data(), frames[0].size());
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, kWidth, kHeight, False);
        XSync(display, False);
      }
      ms = (CpuSeconds() - cpu0) * 1e3 / count;
      XFreeGC(display, gc);
      XShmDetach(display, &shm);
    }
    if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return ms;
}

// CPU ms of a whole ffmpeg process showing the first `count` frames of
// `raw` through SDL2.
double FfmpegShowMs(const std::string& raw, int count) {
  zb::Exit e = zb::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", raw, "-frames:v",
                        std::to_string(count), "-f", "sdl2", "display_present_bench"});
  return e.ok ? e.cpuMs : NAN;
}

// Ours against the floor and ffmpeg on a 24-bit server with MIT-SHM.
int CompareWithPeers(const std::vector<std::vector<uint8_t>>& frames, int count) {
  zorv::test::XvfbSession xvfb(800, 640, 24);
  if (!xvfb.Ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.Error().c_str());
    return 1;
  }
  // The same two frames, top-down raw, for ffmpeg (page cache after the first run).
  char raw[] = "/tmp/present_bench_XXXXXX";
  int fd = mkstemp(raw);
  if (fd < 0) return 1;
  for (int i = 0; i < count; ++i) {
    const auto& f = frames[size_t(i & 1)];
    if (write(fd, f.data(), f.size()) != ssize_t(f.size())) {
      close(fd);
      unlink(raw);
      return 1;
    }
  }
  close(fd);
  zorv::test::OwnerWindow owner(0, 0, 800, 640);
  auto window = VideoWindow::Create();
  window->SetOwner(owner.Id());
  window->SetVisible(true);
  window->SetPosition(0, 0, kWidth, kHeight);
  VideoWindow::Frame frame{nullptr, kWidth, kHeight, kWidth * 3, VideoWindow::PixelLayout::BGR24, true};
  auto present = [&] {
    double cpu0 = CpuSeconds();
    for (int i = 0; i < count; ++i) {
      frame.data = frames[size_t(i & 1)].data();
      window->Present(frame);
    }
    return (CpuSeconds() - cpu0) * 1e3 / count;
  };
  present();  // warm up: image, tables, caches
  FfmpegShowMs(raw, 1);
  std::vector<double> copies;
  auto floor = [&] {
    copies.push_back(MemcpyCpuPerFrame(frames, count) * 1e3);
    return ShmPutMs(frames, Window(owner.Id()), count);
  };
  auto ffmpeg = [&] { return (FfmpegShowMs(raw, count) - FfmpegShowMs(raw, 1)) / (count - 1); };
  const auto t = zb::Rounds(zb::Quick() ? 3 : 7, {present, floor, ffmpeg});
  unlink(raw);
  std::printf("Present 704x576 BGR24 1:1, 24-bit screen with MIT-SHM, %d frames a round, CPU ms per frame:\n", count);
  std::printf("  ours %s; copy into a shared image + XShmPutImage %s; memcpy %s; ffmpeg through SDL2 %s\n",
              zb::Text(zb::Summarize(t[0]), "%.3f").c_str(), zb::Text(zb::Summarize(t[1]), "%.3f").c_str(),
              zb::Text(zb::Summarize(copies), "%.3f").c_str(), zb::Text(zb::Summarize(t[2]), "%.3f").c_str());
  char text[128];
  std::snprintf(text, sizeof text, "copy + XShmPutImage %.3f ms/frame, memcpy %.3f ms/frame",
                zb::Summarize(t[1]).median, zb::Summarize(copies).median);
  zb::Row("display present 704x576 CPU/frame", "ours/(copy+XShmPutImage)", zb::Summarize(zb::Ratios(t[0], t[1])), text);
  zb::Row("display present 704x576 CPU/frame", "ours/ffmpeg-sdl2", zb::Summarize(zb::Ratios(t[0], t[2])), text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
  auto frames = MakeFrames();
  int status = CompareWithPeers(frames, count);
  std::printf("Present of %d frames of %dx%d BGR24: CPU ms per frame, and its ratio to a memcpy of the frame\n", count,
              kWidth, kHeight);
  std::printf("%-10s %-10s %10s %10s %10s %8s\n", "screen", "window", "present", "wall", "memcpy", "ratio");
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
