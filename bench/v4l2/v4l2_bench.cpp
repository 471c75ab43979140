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
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>

#include "bench_common.h"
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

// ffmpeg's CPU time (utime + stime of /proc/PID/stat), in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Runs ffmpeg for frames + 10 frames and samples its CPU time at its
// progress reports, so its start-up is left out as ours is.
Result Ffmpeg(const std::string& path, const std::vector<std::string>& middle, int frames) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "fatal", "-nostats",
                                   "-progress", "pipe:1", "-stats_period", "0.1", "-threads", "1", "-f", "v4l2"};
  args.insert(args.end(), middle.begin(), middle.begin() + 4);  // -input_format X -video_size S
  args.insert(args.end(), {"-i", path, "-frames:v", std::to_string(frames + 10)});
  args.insert(args.end(), middle.begin() + 4, middle.end());
  args.insert(args.end(), {"-filter_threads", "1", "-f", "null", "-"});
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  FILE* progress = fdopen(pipefd[0], "r");
  char line[256];
  long firstFrame = -1, lastFrame = -1;
  double firstCpu = 0, lastCpu = 0;
  while (std::fgets(line, sizeof line, progress)) {
    long frame = 0;
    if (std::sscanf(line, "frame=%ld", &frame) != 1) continue;
    const double cpu = ProcessCpu(pid);
    if (cpu < 0) continue;
    if (firstFrame < 0 && frame >= 5) {
      firstFrame = frame;
      firstCpu = cpu;
    } else if (firstFrame >= 0 && frame > lastFrame) {
      lastFrame = frame;
      lastCpu = cpu;
    }
  }
  std::fclose(progress);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || lastFrame <= firstFrame) {
    std::fprintf(stderr, "ffmpeg failed (status %d, frames %ld..%ld)\n", status, firstFrame, lastFrame);
    std::exit(1);
  }
  const long n = lastFrame - firstFrame;
  return {(lastCpu - firstCpu) * 1000 / n, static_cast<uint64_t>(n)};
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
  constexpr int kRounds = 3;
  std::printf("V4L2 capture, vivid 720x576 PAL, %d frames per run, %d rounds in alternating order, CPU per frame "
              "(user+sys), ratio ours/ffmpeg\n",
              frames, kRounds);
  for (const Pairing& p : pairings) {
    auto perFrame = [](const Result& r) { return r.frames ? r.cpuPerFrameMs : NAN; };
    const auto t = zorv::bench::Rounds(kRounds, {[&] { return perFrame(Ours(path, p.ours, frames)); },
                                                 [&] { return perFrame(Ffmpeg(path, p.ffmpeg, frames)); }});
    std::printf("%-8s ours %s ms, ffmpeg %s ms, ours/ffmpeg %s\n", p.name,
                zorv::bench::Text(zorv::bench::Summarize(t[0]), "%.3f").c_str(),
                zorv::bench::Text(zorv::bench::Summarize(t[1]), "%.3f").c_str(),
                zorv::bench::Text(zorv::bench::Summarize(zorv::bench::Ratios(t[0], t[1]))).c_str());
    std::fflush(stdout);
  }
  return 0;
}
