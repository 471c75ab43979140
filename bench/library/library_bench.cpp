// The capture library's start-up, close and per-frame cost on the virtual
// card, shown through the renderer in a private Xvfb:
//
//  1. Cold start, process against process in rotated rounds: a fresh process
//     of this program (start, ZORV_Init, the first frame seen on screen,
//     ZORV_Close, exit) against ffmpeg showing one 352x288 test frame in a
//     window through SDL2, and ffmpeg producing it into a null output. The
//     first frame is seen by reading the video area with XGetImage until it
//     no longer shows the owner's background.
//     Warm re-initialisation in one process (ZORV_Init to the first frame,
//     CYCLES Init/Close cycles) is given on its own, against one frame
//     interval.
//  2. ZORV_Close while the preview runs: against one frame interval (40 ms)
//     plus the join of as many blocked threads as the preview started, timed
//     here; and the process's thread count, which must come back to the same
//     number after every Close.
//  3. CPU per frame of the whole preview path (card, frame filter, renderer)
//     into a 704x576 window: getrusage over windows of CPU_SECONDS divided by
//     the frames the X server saw drawn (XDamage on the video window), each
//     window followed by a memcpy of one 704x576 RGB24 frame, the floor.
//
//   library_bench [CYCLES] [CPU_SECONDS] [PEER_RUNS]
//   library_bench --first-frame    (the fresh process; needs DISPLAY)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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

#include "bench_common.h"
#include "capture_library/exports/Qelapi.h"
#include "xvfb.h"

namespace zb = zorv::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameMs = 40.0;  // PAL, 25 fps
constexpr uint32_t kBackground = 0x204060;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

  // ---- cold starts, process against process, in rotated order: ours (start,
  // Init, first frame seen on screen, Close, exit) against ffmpeg showing
  // one test frame of the same size in a window of the same display (SDL2
  // output), and ffmpeg producing it into a null output (no display at all)
  const std::string source = "testsrc=size=352x288:rate=25";
  const std::vector<std::string> ffmpegShown = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source,
                                                "-frames:v", "1", "-f", "sdl2", "library_bench"};
  const std::vector<std::string> ffmpegNull = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source,
                                               "-frames:v", "1", "-f", "null", "-"};
  const std::vector<std::string> ours = {"/proc/self/exe", "--first-frame"};
  auto wallOf = [](const std::vector<std::string>& argv) {
    return [&argv] {
      zb::Exit e = zb::Run(argv);
      if (!e.ok) std::fprintf(stderr, "library_bench: %s failed\n", argv[0].c_str());
      return e.ok ? e.wallMs : NAN;
    };
  };
  zb::Run(ffmpegShown), zb::Run(ours);  // binaries and libraries into the page cache
  const auto cold = zb::Rounds(peerRuns, {wallOf(ours), wallOf(ffmpegShown), wallOf(ffmpegNull)});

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
  const double join = zb::Summarize(joinMs).median;

  // ---- CPU per frame of the whole preview path into a 704x576 window
  constexpr int kBigW = 704, kBigH = 576;
  constexpr int kWindows = 3;
  std::vector<double> perFrameMs, copyMs;
  double wall = 0;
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
    bool counted = false;
    {
      DrawCounter counter(video);
      while (!counter.Ready() && !counter.Failed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!counter.Failed()) {
        counted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // stream settled
        // Windows of CPU_SECONDS, each followed by the memcpy floor, so that
        // both see the same neighbours.
        for (int w = 0; w < kWindows; ++w) {
          const long n0 = counter.Count();
          const double own0 = counter.CpuSeconds(), cpu0 = RusageSeconds();
          auto w0 = Clock::now();
          std::this_thread::sleep_for(std::chrono::duration<double>(cpuSeconds));
          const double cpu1 = RusageSeconds(), own1 = counter.CpuSeconds();
          const long n1 = counter.Count();
          wall += Ms(Clock::now() - w0) / 1000;
          frames += n1 - n0;
          if (n1 > n0) perFrameMs.push_back(((cpu1 - cpu0) - (own1 - own0)) * 1e3 / double(n1 - n0));
          copyMs.push_back(zb::MemcpyMs(size_t(kBigW) * kBigH * 3));
        }
      }
    }  // the counter stops before its window goes
    ZORV_Close();
    if (!counted) {
      std::fprintf(stderr, "library_bench: the X server has no DAMAGE extension\n");
      return 1;
    }
  }
  XCloseDisplay(display);

  // ---- report
  std::printf("Cold start, process start to exit, 352x288 PAL, virtual card, Xvfb 24-bit, %d rounds in rotated "
              "order\n",
              peerRuns);
  std::printf("  ours (Init, first frame seen on screen, Close): %s ms\n", zb::Text(zb::Summarize(cold[0]), "%.1f").c_str());
  std::printf("  ffmpeg lavfi testsrc, one frame shown through SDL2: %s ms\n",
              zb::Text(zb::Summarize(cold[1]), "%.1f").c_str());
  std::printf("  ffmpeg lavfi testsrc, one frame into a null output: %s ms\n",
              zb::Text(zb::Summarize(cold[2]), "%.1f").c_str());
  zb::Row("library cold start to first frame", "ours/ffmpeg-sdl2 (wall)", zb::Summarize(zb::Ratios(cold[0], cold[1])),
          "one frame interval 40 ms");
  zb::Row("library cold start to first frame", "ours/ffmpeg-null (wall)", zb::Summarize(zb::Ratios(cold[0], cold[2])),
          "one frame interval 40 ms");
  std::printf("Warm re-initialisation in this process, ZORV_Init to the first frame on screen, %d cycles\n", cycles);
  std::printf("  %s ms (the very first start in this process %.1f ms); ZORV_Init itself returns after %s ms\n",
              zb::Text(zb::Summarize(initMs), "%.1f").c_str(), coldMs,
              zb::Text(zb::Summarize(initCallMs), "%.1f").c_str());
  std::vector<double> perInterval;
  for (double ms : initMs) perInterval.push_back(ms / kFrameMs);
  zb::Row("library warm Init to first frame", "ours/frame interval", zb::Summarize(perInterval),
          "one frame interval 40 ms");

  const zb::Spread closeSpread = zb::Summarize(closeMs);
  const double closeMed = closeSpread.median, closeWorst = closeSpread.max;
  const double budget = kFrameMs + join;
  std::printf("Close while previewing, %d cycles\n", cycles);
  std::printf("  ours: median %.2f ms, worst %.2f ms; join of %d blocked threads %.3f ms (median)\n", closeMed,
              closeWorst, streaming, join);
  std::vector<double> perBudget;
  for (double ms : closeMs) perBudget.push_back(ms / budget);
  char floor[96];
  std::snprintf(floor, sizeof floor, "one frame interval %.0f ms + join %.3f ms", kFrameMs, join);
  zb::Row("library Close while previewing", "ours/(interval+join)", zb::Summarize(perBudget), floor);
  zb::Target(closeWorst <= budget, "Close while previewing within one frame interval plus the join, worst case: " +
                                       zb::Text(zb::Summarize(perBudget)));
  const bool flat = std::all_of(threadsAfter.begin(), threadsAfter.end(),
                                [&](int n) { return n == threadsAfter.front(); });
  std::printf("  threads: %d before the first Init, %s while previewing, %s after each Close: %s\n", threadsBefore,
              ThreadRange(threadsLive).c_str(), ThreadRange(threadsAfter).c_str(), flat ? "flat" : "NOT FLAT");
  if (!flat) status = 1;  // a thread left behind is a fault, not a slow figure

  std::printf("CPU per frame, card -> frame filter -> renderer into a 704x576 window, %d windows, %.1f s\n", kWindows,
              wall);
  if (perFrameMs.empty()) {
    std::printf("  no frames drawn\n");
    return 1;
  }
  std::printf("  frames drawn (X DAMAGE) %ld, %.1f fps; CPU %s ms per frame; memcpy of a 704x576 RGB24 frame %s ms\n",
              frames, double(frames) / wall, zb::Text(zb::Summarize(perFrameMs), "%.3f").c_str(),
              zb::Text(zb::Summarize(copyMs), "%.3f").c_str());
  std::snprintf(floor, sizeof floor, "memcpy of the frame %.3f ms", zb::Summarize(copyMs).median);
  zb::Row("library preview 704x576 CPU/frame", "ours/memcpy", zb::Summarize(zb::Ratios(perFrameMs, copyMs)), floor);
  return status;
}
