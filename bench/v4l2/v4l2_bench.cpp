// CPU per frame of V4L2 capture at 720x576 from vivid, ours beside ffmpeg's
// v4l2 input reading the same device in the same run. Runs inside the
// kernel-driver VM (bench/v4l2/run.sh).
//
//   v4l2_bench [--frames N]
//
// Each pairing does the same work on both sides:
//   convert:  YUYV from the driver to packed BGR24 (ours: libv4lconvert into
//             the leased buffer; ffmpeg: swscale to bgr24, one thread)
//   bitmap:   the same, rows in bitmap order (ours only; ffmpeg is given
//             the same job with its vflip filter)
//   pass:     BGR24 from the driver, no conversion (ours: the driver's
//             buffer is leased; ffmpeg: -c:v copy)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>

#include "platform/devices/v4l2/v4l2_device.h"

using namespace platform::devices;

namespace {

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

struct Result {
  double cpuPerFrameMs = 0;
  uint64_t frames = 0;
};

Result Ours(const std::string& path, const StreamRequest& req, int frames) {
  V4l2Device dev;
  if (auto s = dev.Open(path); !s) {
    std::fprintf(stderr, "%s\n", s.message.c_str());
    std::exit(1);
  }
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  rusage r0{}, r1{};
  uint64_t checksum = 0;
  auto s = dev.StartStreaming(
      req,
      [&](FrameLease f) {
        checksum += f->data[f->size / 2];  // touch the frame, as a consumer would
        std::lock_guard lock(m);
        if (++seen == 5) getrusage(RUSAGE_SELF, &r0);  // past start-up
        if (seen == frames + 5) getrusage(RUSAGE_SELF, &r1);
        cv.notify_all();
      },
      [](const DeviceStatus& e) { std::fprintf(stderr, "stream error: %s\n", e.message.c_str()); });
  if (!s) {
    std::fprintf(stderr, "%s\n", s.message.c_str());
    std::exit(1);
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return seen >= frames + 5; });
  }
  dev.StopStreaming();
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return {(CpuSeconds(r1) - CpuSeconds(r0)) * 1000 / frames, static_cast<uint64_t>(frames)};
}

Result Ffmpeg(const std::string& path, const std::vector<std::string>& middle, int frames) {
  // ffmpeg's own start-up is measured once with one frame and subtracted.
  auto run = [&](int n) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
                                     "-f", "v4l2"};
    args.insert(args.end(), middle.begin(), middle.begin() + 4);  // -input_format X -video_size S
    args.insert(args.end(), {"-i", path, "-frames:v", std::to_string(n)});
    args.insert(args.end(), middle.begin() + 4, middle.end());
    args.insert(args.end(), {"-filter_threads", "1", "-f", "null", "-"});
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ffmpeg", argv.data());
      _exit(127);
    }
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
      std::exit(1);
    }
    return CpuSeconds(r);
  };
  const double one = run(1);
  const double many = run(frames + 1);
  return {(many - one) * 1000 / frames, static_cast<uint64_t>(frames)};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
  }
  std::string path;
  for (const auto& e : EnumerateVideoDevices(DeviceConfig{})) {
    if (e.description.driver == "vivid") path = e.path;
  }
  if (path.empty()) {
    std::fprintf(stderr, "no vivid device (run this through bench/v4l2/run.sh)\n");
    return 1;
  }
  {
    V4l2Device dev;
    if (!dev.Open(path) || !dev.SetInput(1) || !dev.SetStandard(AnalogVideo_PAL_B)) {
      std::fprintf(stderr, "cannot set up %s\n", path.c_str());
      return 1;
    }
  }
  struct Pairing {
    const char* name;
    StreamRequest ours;
    std::vector<std::string> ffmpeg;  // -input_format F -video_size S, then output options
  };
  StreamRequest convert;
  convert.sourceFourcc = v4l2_fourcc('Y', 'U', 'Y', 'V');
  convert.bottomUp = false;
  StreamRequest bitmap = convert;
  bitmap.bottomUp = true;
  StreamRequest pass;
  pass.bottomUp = false;
  const Pairing pairings[] = {
      {"convert", convert, {"-input_format", "yuyv422", "-video_size", "720x576", "-pix_fmt", "bgr24"}},
      {"bitmap", bitmap, {"-input_format", "yuyv422", "-video_size", "720x576", "-vf", "vflip", "-pix_fmt", "bgr24"}},
      {"pass", pass, {"-input_format", "bgr24", "-video_size", "720x576", "-c:v", "copy"}},
  };
  std::printf("V4L2 capture, vivid 720x576 PAL, %d frames per run, CPU per frame (user+sys)\n", frames);
  for (const Pairing& p : pairings) {
    Result ours = Ours(path, p.ours, frames);
    Result ff = Ffmpeg(path, p.ffmpeg, frames);
    std::printf("%-8s ours %.3f ms  ffmpeg %.3f ms  ratio ffmpeg/ours %.2f\n", p.name, ours.cpuPerFrameMs,
                ff.cpuPerFrameMs, ours.cpuPerFrameMs > 0 ? ff.cpuPerFrameMs / ours.cpuPerFrameMs : 0.0);
  }
  return 0;
}
