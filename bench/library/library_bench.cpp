// The capture library's start-up, close and per-frame cost on the virtual
// card, shown through the renderer in a private Xvfb:
//
//  1. ZORV_Init to the first frame on screen (352x288, PAL): the video area
//     of a plain owner window is read with XGetImage until it no longer shows
//     the owner's background; median and worst over CYCLES Init/Close cycles,
//     beside the start-up of ffmpeg producing one 352x288 test frame into a
//     null output (process start to exit), measured in the same run; and,
//     like for like, a fresh process of this program that starts the
//     library, sees the first frame, closes and exits.
//  2. ZORV_Close while the preview runs: median and worst against one frame
//     interval (40 ms) plus the join of as many blocked threads as the
//     preview started, timed here; and the process's thread count, which must
//     come back to the same number after every Close.
//  3. CPU per frame of the whole preview path (card, frame filter, renderer)
//     into a 704x576 window: getrusage over CPU_SECONDS divided by the frames
//     the X server saw drawn (XDamage on the video window), beside a plain
//     memcpy of one 704x576 RGB24 frame.
//
//   library_bench [CYCLES] [CPU_SECONDS] [PEER_RUNS]
//   library_bench --first-frame    (the fresh process; needs DISPLAY)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture_library/exports/Qelapi.h"
#include "xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameMs = 40.0;  // PAL, 25 fps
constexpr uint32_t kBackground = 0x204060;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double RusageSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The pixels of a window's top-left area as the X server holds them
// (inferiors of the same depth included).
class AreaReader {
 public:
  AreaReader(Display* display, Window window, int width, int height)
      : m_display(display), m_window(window), m_width(width), m_height(height) {}

  bool Read(std::vector<char>* pixels) {
    XImage* image = XGetImage(m_display, m_window, 0, 0, unsigned(m_width), unsigned(m_height), AllPlanes, ZPixmap);
    if (!image) return false;
    pixels->assign(image->data, image->data + size_t(image->bytes_per_line) * size_t(m_height));
    XDestroyImage(image);
    return true;
  }

  // Waits until the area equals `reference` (shown == false) or differs from
  // it (shown == true). Returns false on time-out.
  // True when every pixel of `pixels` is the same (the owner's background).
  static bool Uniform(const std::vector<char>& pixels) {
    for (size_t i = 4; i + 4 <= pixels.size(); i += 4)
      if (std::memcmp(&pixels[i], &pixels[0], 4) != 0) return false;
    return pixels.size() >= 4;
  }

  bool WaitFor(const std::vector<char>& reference, bool shown, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> now;
    while (Clock::now() < end) {
      if (Read(&now) && (now != reference) == shown) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

 private:
  Display* m_display;
  Window m_window;
  int m_width, m_height;
};

// Runs a command with its output discarded; milliseconds from spawn to exit,
// or -1 when it could not run or failed.
double SpawnMs(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double ms = Ms(Clock::now() - t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Time to wake and join `count` threads that are blocked on a condition, as
// the preview's streaming threads are when Close stops them.
double JoinMs(int count) {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      std::unique_lock lock(mutex);
      ++waiting;
      wake.wait(lock, [&] { return stop; });
    });
  while (waiting.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = Clock::now();
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
  return Ms(Clock::now() - t0);
}

// Counts the draws the X server sees on one window, on a connection and a
// thread of its own; also keeps the thread's own CPU time so that it can be
// left out of the process's figure.
class DrawCounter {
 public:
  explicit DrawCounter(Window window) : m_wake(::eventfd(0, EFD_CLOEXEC)), m_thread([this, window] { Run(window); }) {}
  ~DrawCounter() {
    uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) != sizeof one) std::abort();  // the thread could not be stopped
    m_thread.join();
    ::close(m_wake);
  }
  bool Ready() const { return m_ready.load(); }
  bool Failed() const { return m_failed.load(); }
  long Count() const { return m_count.load(); }
  double CpuSeconds() const { return m_cpu.load(); }

 private:
  void Run(Window window) {
    Display* display = XOpenDisplay(nullptr);
    int eventBase = 0, errorBase = 0;
    if (!display || !XDamageQueryExtension(display, &eventBase, &errorBase)) {
      m_failed = true;
      if (display) XCloseDisplay(display);
      return;
    }
    // One event per burst of drawing: the damage is taken away at once, so
    // the next frame raises the next event.
    Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);
    m_ready = true;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == eventBase + XDamageNotify) {
          XDamageSubtract(display, damage, None, None);
          ++m_count;
        }
      }
      XFlush(display);
      m_cpu = ThreadCpuSeconds();
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    XCloseDisplay(display);  // frees the damage object too
  }

  const int m_wake;  // written once by the destructor to stop the thread
  std::atomic<bool> m_ready{false}, m_failed{false};
  std::atomic<long> m_count{0};
  std::atomic<double> m_cpu{0};
  std::thread m_thread;
};

double MemcpyCpuPerFrame(size_t bytes, int count) {
  std::vector<std::vector<uint8_t>> frames(2, std::vector<uint8_t>(bytes));
  for (size_t i = 0; i < bytes; ++i) frames[0][i] = uint8_t(i), frames[1][i] = uint8_t(i * 7);
  std::vector<uint8_t> target(bytes);
  double start = RusageSeconds();
  for (int i = 0; i < count; ++i) {
    std::memcpy(target.data(), frames[i & 1].data(), bytes);
    asm volatile("" : : "r"(target.data()) : "memory");  // keep the copy
  }
  return (RusageSeconds() - start) / count;
}

std::string ThreadRange(const std::vector<int>& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *lo == *hi ? std::to_string(*lo) : std::to_string(*lo) + ".." + std::to_string(*hi);
}

// One start in a process of its own, on the display it inherits: Init, the
// first frame on screen, Close. Exit status 0 when a frame was seen.
int FirstFrameProcess() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  constexpr int kW = 352, kH = 288;
  int result = 1;
  {
    zorv::test::OwnerWindow owner(0, 0, kW, kH, kBackground);
    AreaReader area(display, owner.Id(), kW, kH);
    std::vector<char> blank;
    if (owner.Ok() && area.Read(&blank) && AreaReader::Uniform(blank)) {
      const ZORV_RECT rect{0, 0, kW, kH};
      ZORV_Init(owner.Id(), kW, kH);
      ZORV_PaintOverlay(&rect);
      if (area.WaitFor(blank, true, 5000)) result = 0;
      ZORV_Close();
    }
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--first-frame") == 0) return FirstFrameProcess();
  const int cycles = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  const double cpuSeconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 3.0;
  const int peerRuns = argc > 3 ? std::max(3, std::atoi(argv[3])) : cycles;
  // The virtual card, whatever video devices the machine has.
  ::setenv("ZORV_VIDEO_DEVICES", "", 1);

  zorv::test::XvfbSession xvfb(800, 640, 24);
  if (!xvfb.Ok()) {
    std::fprintf(stderr, "library_bench: Xvfb: %s\n", xvfb.Error().c_str());
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "library_bench: cannot open %s\n", xvfb.DisplayName().c_str());
    return 1;
  }
  int status = 0;

  // ---- the peer: ffmpeg's start-up to one test frame, in the same run
  const std::vector<std::string> ffmpeg = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc=size=352x288:rate=25", "-frames:v", "1", "-f", "null", "-"};
  std::vector<double> peerMs;
  SpawnMs(ffmpeg);  // binary and libraries into the page cache
  for (int i = 0; i < peerRuns; ++i) {
    double ms = SpawnMs(ffmpeg);
    if (ms < 0) {
      std::fprintf(stderr, "library_bench: ffmpeg did not run\n");
      return 1;
    }
    peerMs.push_back(ms);
  }

  // ---- ours in a fresh process, timed the same way as the peer
  std::vector<double> processMs;
  for (int i = 0; i < peerRuns; ++i) {
    double ms = SpawnMs({"/proc/self/exe", "--first-frame"});
    if (ms < 0) {
      std::fprintf(stderr, "library_bench: the fresh process saw no frame\n");
      return 1;
    }
    processMs.push_back(ms);
  }

  // ---- Init to first frame, and Close, at 352x288
  constexpr int kW = 352, kH = 288;
  std::vector<double> initMs, initCallMs, closeMs;
  std::vector<int> threadsLive, threadsAfter;
  double coldMs = -1;
  int threadsBefore = ThreadCount();
  {
    zorv::test::OwnerWindow owner(0, 0, kW, kH, kBackground);
    AreaReader area(display, owner.Id(), kW, kH);
    std::vector<char> blank;
    if (!owner.Ok() || !area.Read(&blank) || !AreaReader::Uniform(blank)) {
      std::fprintf(stderr, "library_bench: no owner window\n");
      return 1;
    }
    const ZORV_RECT rect{0, 0, kW, kH};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> phaseUs(0, int(kFrameMs * 1000));
    // Cycle 0 is the cold start (library state, X connections, the card's
    // picture tables) and chooses PAL, which the card keeps across Close.
    for (int i = 0; i <= cycles; ++i) {
      if (!area.WaitFor(blank, false, 3000)) {
        std::fprintf(stderr, "library_bench: the video area was not cleared after Close (cycle %d)\n", i);
        status = 1;
        break;
      }
      auto t0 = Clock::now();
      ZORV_Init(owner.Id(), kW, kH);
      const double callMs = Ms(Clock::now() - t0);
      if (ZORV_PaintOverlay(&rect) != 1) {
        std::fprintf(stderr, "library_bench: the library did not start\n");
        return 1;
      }
      if (!area.WaitFor(blank, true, 5000)) {
        std::fprintf(stderr, "library_bench: no frame on screen within 5 s (cycle %d)\n", i);
        ZORV_Close();
        status = 1;
        break;
      }
      double ms = Ms(Clock::now() - t0);
      if (i == 0) {
        coldMs = ms;
        ZORV_SetVideoFormat(3);  // PAL B/G
        ZORV_Close();
        continue;
      }
      initMs.push_back(ms);
      initCallMs.push_back(callMs);
      // Live video for a while, closing at a random point of a frame interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(150) + std::chrono::microseconds(phaseUs(random)));
      threadsLive.push_back(ThreadCount());
      auto c0 = Clock::now();
      ZORV_Close();
      closeMs.push_back(Ms(Clock::now() - c0));
      threadsAfter.push_back(ThreadCount());
    }
  }
  if (initMs.empty()) return 1;

  int streaming = 0;
  for (size_t i = 0; i < threadsLive.size(); ++i) streaming = std::max(streaming, threadsLive[i] - threadsAfter[i]);
  std::vector<double> joinMs;
  for (int i = 0; i < 21; ++i) joinMs.push_back(JoinMs(std::max(1, streaming)));
  const double join = Median(joinMs);

  // ---- CPU per frame of the whole preview path into a 704x576 window
  constexpr int kBigW = 704, kBigH = 576;
  double cpuPerFrame = -1, wall = 0;
  long frames = 0;
  {
    zorv::test::OwnerWindow owner(0, 0, kBigW, kBigH, kBackground);
    AreaReader area(display, owner.Id(), kBigW, kBigH);
    std::vector<char> blank;
    if (!owner.Ok() || !area.Read(&blank) || !AreaReader::Uniform(blank)) {
      std::fprintf(stderr, "library_bench: no owner window\n");
      return 1;
    }
    const ZORV_RECT rect{0, 0, kBigW, kBigH};
    ZORV_Init(owner.Id(), kBigW, kBigH);
    ZORV_PaintOverlay(&rect);
    Window video = 0;
    if (area.WaitFor(blank, true, 5000)) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display, owner.Id(), &root, &parent, &children, &count) && count == 1) video = children[0];
      if (children) XFree(children);
    }
    if (!video) {
      std::fprintf(stderr, "library_bench: no video window drawn in the 704x576 owner\n");
      ZORV_Close();
      return 1;
    }
    long n0 = 0, n1 = 0;
    double own0 = 0, own1 = 0, cpu0 = 0, cpu1 = 0;
    bool counted = false;
    {
      DrawCounter counter(video);
      while (!counter.Ready() && !counter.Failed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!counter.Failed()) {
        counted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // stream settled
        n0 = counter.Count();
        own0 = counter.CpuSeconds(), cpu0 = RusageSeconds();
        auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(cpuSeconds));
        cpu1 = RusageSeconds(), own1 = counter.CpuSeconds();
        n1 = counter.Count();
        wall = Ms(Clock::now() - w0) / 1000;
      }
    }  // the counter stops before its window goes
    ZORV_Close();
    if (!counted) {
      std::fprintf(stderr, "library_bench: the X server has no DAMAGE extension\n");
      return 1;
    }
    frames = n1 - n0;
    if (frames > 0) cpuPerFrame = ((cpu1 - cpu0) - (own1 - own0)) / double(frames);
  }
  const size_t frameBytes = size_t(kBigW) * kBigH * 3;
  const double copy = (MemcpyCpuPerFrame(frameBytes, 200) + MemcpyCpuPerFrame(frameBytes, 200)) / 2;
  XCloseDisplay(display);

  // ---- report
  const double initMed = Median(initMs), initWorst = Worst(initMs);
  const double peerMed = Median(peerMs), peerWorst = Worst(peerMs);
  std::printf("Init to first frame on screen, 352x288 PAL, virtual card, Xvfb 24-bit, %d cycles\n", cycles);
  std::printf("  ours: median %.1f ms, worst %.1f ms (cold first start %.1f ms); ZORV_Init itself returns after "
              "%.1f ms (median)\n",
              initMed, initWorst, coldMs, Median(initCallMs));
  std::printf("  ffmpeg lavfi testsrc 352x288, one frame to null, process start to exit, %d runs: median %.1f ms, "
              "worst %.1f ms\n",
              peerRuns, peerMed, peerWorst);
  std::printf("  ratio ours / ffmpeg: median %.2f, worst %.2f (target <= 1)\n", initMed / peerMed,
              initWorst / peerMed);
  const double processMed = Median(processMs);
  std::printf("  ours as a fresh process (start, Init, first frame seen, Close, exit), %d runs: median %.1f ms, "
              "worst %.1f ms; ratio to ffmpeg median %.2f\n",
              peerRuns, processMed, Worst(processMs), processMed / peerMed);

  const double closeMed = Median(closeMs), closeWorst = Worst(closeMs);
  const double budget = kFrameMs + join;
  std::printf("Close while previewing, %d cycles\n", cycles);
  std::printf("  ours: median %.2f ms, worst %.2f ms; join of %d blocked threads %.3f ms (median)\n", closeMed,
              closeWorst, streaming, join);
  std::printf("  ratio to one frame interval (%.0f ms): median %.3f, worst %.3f; worst / (interval + join) %.3f "
              "(target <= 1)\n",
              kFrameMs, closeMed / kFrameMs, closeWorst / kFrameMs, closeWorst / budget);
  const bool flat = std::all_of(threadsAfter.begin(), threadsAfter.end(),
                                [&](int n) { return n == threadsAfter.front(); });
  std::printf("  threads: %d before the first Init, %s while previewing, %s after each Close: %s\n", threadsBefore,
              ThreadRange(threadsLive).c_str(), ThreadRange(threadsAfter).c_str(), flat ? "flat" : "NOT FLAT");
  if (!flat) status = 1;  // a thread left behind is a fault, not a slow figure

  std::printf("CPU per frame, card -> frame filter -> renderer into a 704x576 window, %.1f s\n", wall);
  if (cpuPerFrame < 0) {
    std::printf("  no frames drawn\n");
    return 1;
  }
  std::printf("  frames drawn (X DAMAGE) %ld, %.1f fps; CPU %.3f ms per frame; memcpy of a 704x576 RGB24 frame "
              "%.3f ms; ratio %.1f\n",
              frames, double(frames) / wall, cpuPerFrame * 1e3, copy * 1e3, cpuPerFrame / copy);
  return status;
}
