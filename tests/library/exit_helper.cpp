// A host program that returns from main without ZORV_Close, leaving the
// library in the state its argument names: "preview", "recording" (with
// audio), "still" (a frame grabbed, the video hidden) or "closed-elsewhere"
// (Init here, Close on another thread). The owner window goes with main's
// locals, as a toolkit's windows do. Exit status 0 unless something failed
// before main returned; the sanitizers judge what happens after.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "capture_library/exports/Qelapi.h"
#include "support/xvfb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s preview|recording|still|closed-elsewhere FOLDER\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], folder = argv[2];
  zorv::test::OwnerWindow owner(0, 0, 400, 300);
  if (!owner.Ok()) return 3;
  ZORV_Init(owner.Id(), 320, 240);
  ZORV_RECT view{0, 0, 320, 240};
  if (ZORV_PaintOverlay(&view) != 1) return 4;
  if (mode == "recording") {
    ZORV_CaptureVideo((folder + "/clip.avi").c_str(), 0, 1);
  } else if (mode == "still") {
    if (ZORV_StopOverlay(0) != 1) return 5;
  } else if (mode == "closed-elsewhere") {
    std::thread([] { ZORV_Close(); }).join();
    ZORV_Init(owner.Id(), 160, 120);
    if (ZORV_PaintOverlay(&view) != 1) return 6;
  } else if (mode != "preview") {
    return 2;
  }
  return 0;
}
