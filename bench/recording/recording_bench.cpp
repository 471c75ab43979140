// Drives the library through its exports for the recording benchmarks and
// reports the process's CPU time (every thread: card, tee, mux, writer,
// renderer).
//
//   recording_bench record FILE SECONDS WIDTH HEIGHT
//     PAL, CD audio: ZORV_Init, ZORV_CaptureVideo, wait, ZORV_CaptureStop,
//     ZORV_Close.
//   recording_bench preview SECONDS WIDTH HEIGHT
//     The preview alone for as long, at the same size: what the card and the
//     renderer cost without recording.
// Prints "cpu=SECONDS wall=SECONDS".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "capture_library/exports/Qelapi.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int Usage() {
  std::fprintf(stderr,
               "usage: recording_bench record FILE SECONDS WIDTH HEIGHT\n"
               "       recording_bench preview SECONDS WIDTH HEIGHT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  bool record = mode == "record";
  if (!(record ? argc == 6 : mode == "preview" && argc == 5)) return Usage();
  int a = record ? 3 : 2;
  double seconds = std::atof(argv[a]);
  int width = std::atoi(argv[a + 1]), height = std::atoi(argv[a + 2]);
  if (seconds <= 0 || width < 16 || height < 16) return Usage();

  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  ZORV_Init(0, width, height);
  ZORV_SetVideoFormat(3);
  if (record) ZORV_CaptureVideo(argv[2], 0, 1);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (record) ZORV_CaptureStop();
  ZORV_Close();
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("cpu=%.3f wall=%.3f\n", cpu, wall);
  return 0;
}
