// A still from request to file written inside a running preview (warm):
// ZORV_CaptureSequence at 24 bits, repeated with live video between grabs,
// at 25 fps. Each grab is paired with the budget "one frame interval plus
// the write": the longest wait for the next frame, and the same number of
// bytes written to the same folder right after it, plainly as the still's
// files are (none of them is synced); the synced write is printed beside.
//   still_bench WORK_DIR [GRABS] [WIDTH HEIGHT]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "capture_library/exports/Qelapi.h"

namespace zb = zorv::bench;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Open, write, optionally sync, and close.
double WriteMs(const std::string& path, const std::vector<char>& bytes, bool sync) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  if (sync) ::fsync(fd);
  ::close(fd);
  return Ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: still_bench WORK_DIR [GRABS] [WIDTH HEIGHT]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int grabs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int kWidth = argc > 4 ? std::atoi(argv[3]) : 352, kHeight = argc > 4 ? std::atoi(argv[4]) : 288;
  constexpr double kFrameMs = 40.0;  // 25 fps

  // The standard is the card's, kept across Close: choose PAL (25 fps), then
  // start again so the stream runs at that rate.
  ZORV_Init(0, kWidth, kHeight);
  ZORV_SetVideoFormat(3);  // PAL B/G
  ZORV_Close();
  ZORV_Init(0, kWidth, kHeight);
  ZORV_RECT view{0, 0, kWidth, kHeight};
  if (ZORV_PaintOverlay(&view) != 1) {
    std::fprintf(stderr, "still_bench: the library did not start\n");
    return 1;
  }
  ZORV_SetColorFormat(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stream settled

  const std::string still = work + "/still.bmp";
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, int(kFrameMs * 1000));
  std::vector<double> stillMs, writeMs, syncedMs;
  const std::vector<char> bytes(size_t(kWidth) * 3 * kHeight + 54, 'x');
  for (int i = 0; i < grabs; ++i) {
    // Live video for a while, ending at a random point of a frame interval.
    ZORV_PaintOverlay(&view);
    std::this_thread::sleep_for(std::chrono::milliseconds(100) + std::chrono::microseconds(phase(random)));
    auto t0 = Clock::now();
    ZORV_CaptureSequence(still.c_str());
    stillMs.push_back(Ms(Clock::now() - t0));
    if (::access(still.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "still_bench: no file written\n");
      return 1;
    }
    ::unlink(still.c_str());
    writeMs.push_back(WriteMs(work + "/plain.bmp", bytes, false));
    syncedMs.push_back(WriteMs(work + "/synced.bmp", bytes, true));
  }
  ZORV_PaintOverlay(&view);
  ZORV_Close();

  const double plain = zb::Summarize(writeMs).median;
  std::vector<double> budget, ratio;
  for (size_t i = 0; i < stillMs.size(); ++i) {
    budget.push_back(kFrameMs + writeMs[i]);
    ratio.push_back(stillMs[i] / budget.back());
  }
  std::printf("still %dx%d at 25 fps in a running preview, request to file written, %d grabs\n", kWidth, kHeight,
              grabs);
  std::printf("  still %s ms; write of %zu bytes: plain %s ms, synced %s ms\n",
              zb::Text(zb::Summarize(stillMs), "%.1f").c_str(), bytes.size(),
              zb::Text(zb::Summarize(writeMs), "%.2f").c_str(), zb::Text(zb::Summarize(syncedMs), "%.2f").c_str());
  char floor[96];
  std::snprintf(floor, sizeof floor, "1 interval + plain write %.1f ms; plain write %.2f ms",
                zb::Summarize(budget).median, plain);
  zb::Row("still " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " warm request-to-file",
          "ours/(1 interval+plain write)", zb::Summarize(ratio), floor);
  return 0;
}
