// A still from request to file written: ZORV_CaptureSequence at 24 bits,
// repeated with live video between grabs, at 352x288 and 25 fps. The peer is
// the budget "two frame intervals plus the write": the write is the same
// number of bytes written to the same folder right after each grab, plainly
// and synced to disk (the platform's file copy syncs the file it makes, so a
// busy disk shows in both), and dd doing the same, timed by run.sh.
//   still_bench WORK_DIR [GRABS] [DD_MS]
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

#include "capture_library/exports/Qelapi.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
    std::fprintf(stderr, "usage: still_bench WORK_DIR [GRABS] [DD_MS]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int grabs = argc > 2 ? std::atoi(argv[2]) : 50;
  const double ddMs = argc > 3 ? std::atof(argv[3]) : -1;
  constexpr int kWidth = 352, kHeight = 288;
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

  const double median = Median(stillMs);
  const double worst = *std::max_element(stillMs.begin(), stillMs.end());
  std::vector<double> sorted = stillMs;
  std::sort(sorted.begin(), sorted.end());
  const size_t worstAt = size_t(std::max_element(stillMs.begin(), stillMs.end()) - stillMs.begin());
  const double plain = Median(writeMs), synced = Median(syncedMs);
  const double syncedWorst = *std::max_element(syncedMs.begin(), syncedMs.end());
  std::printf("still 352x288 at 25 fps, request to file written, %d grabs\n", grabs);
  std::printf("  still: median %.1f ms, 90th percentile %.1f ms, worst %.1f ms (grab %zu)\n", median,
              sorted[sorted.size() * 9 / 10], worst, worstAt + 1);
  std::printf("  write of %zu bytes: plain median %.2f ms; synced median %.2f ms, worst %.1f ms", bytes.size(), plain,
              synced, syncedWorst);
  if (ddMs >= 0) std::printf("; dd conv=fsync median %.2f ms (process start included)", ddMs);
  std::printf("\n");
  const double budgetPlain = 2 * kFrameMs + plain, budgetSynced = 2 * kFrameMs + synced;
  std::printf("  median / (2 intervals + plain write %.1f ms) = %.2f\n", budgetPlain, median / budgetPlain);
  std::printf("  median / (2 intervals + synced write %.1f ms) = %.2f\n", budgetSynced, median / budgetSynced);
  std::printf("  worst / (2 intervals + synced write) = %.2f; worst / (2 intervals + worst synced write %.1f ms) = %.2f\n",
              worst / budgetSynced, 2 * kFrameMs + syncedWorst, worst / (2 * kFrameMs + syncedWorst));
  return 0;
}
