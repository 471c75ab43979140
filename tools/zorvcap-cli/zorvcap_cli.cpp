// zorvcap-cli: a command-line front end on the capture library's exports.
//
//   zorvcap-cli record FILE [--seconds N] [--size WxH] [--standard ntsc|pal|secam]
//                           [--source composite|svideo] [--audio cd|radio|telephone|none]
//   zorvcap-cli still FILE.bmp [--depth 24|16] [--size WxH] [--view WxH]
//                              [--standard ...] [--source ...]
//   zorvcap-cli devices
//
// FILE is a POSIX path or a drive-letter path ("c:\clips\a.avi"), which the
// platform maps to a per-user folder. Exit status: 0 done, 1 failed (with a
// plain message on stderr), 2 bad usage.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "capture_library/exports/Qelapi.h"
#include "platform/media/base.h"
#include "platform/os/paths.h"

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;
void OnStopSignal(int) { g_stopRequested = 1; }

constexpr char kUsage[] =
    "usage: zorvcap-cli record FILE [--seconds N] [--size WxH] [--standard ntsc|pal|secam]\n"
    "                               [--source composite|svideo] [--audio cd|radio|telephone|none]\n"
    "       zorvcap-cli still FILE.bmp [--depth 24|16] [--size WxH] [--view WxH]\n"
    "                                  [--standard ntsc|pal|secam] [--source composite|svideo]\n"
    "       zorvcap-cli devices\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "zorvcap-cli: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zorvcap-cli: %s\n", message.c_str());
  return 1;
}

bool ParseSize(const std::string& text, int& width, int& height) {
  int w = 0, h = 0;
  char x = 0, extra = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || (x != 'x' && x != 'X')) return false;
  if (w < 16 || h < 16 || w > 4096 || h > 4096) return false;
  width = w;
  height = h;
  return true;
}

// Size of the file a library path names, or -1 when there is none.
long long FileSize(const std::string& mappedPath) {
  struct stat st {};
  if (::stat(mappedPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

// Settings shared by the commands that open the card.
struct CardOptions {
  int width = 320, height = 240;
  int standard = 0;  // export code: 1 NTSC, 3 PAL, 6 SECAM; 0 leaves the card's
  int source = 0;    // export code: 3 Composite, 1 S-Video; 0 leaves the card's
};

// Takes one card option at argv[i] (advancing i past its value). Returns
// false with `problem` set when argv[i] is a card option with a bad value;
// `taken` says whether it was a card option at all.
bool TakeCardOption(int argc, char** argv, int& i, CardOptions& card, bool& taken, std::string& problem) {
  std::string a = argv[i];
  taken = a == "--size" || a == "--standard" || a == "--source";
  if (!taken) return true;
  if (i + 1 >= argc) {
    problem = a + " needs a value";
    return false;
  }
  std::string v = argv[++i];
  if (a == "--size") {
    if (!ParseSize(v, card.width, card.height)) problem = "bad size '" + v + "' (WxH, 16 to 4096 each)";
  } else if (a == "--standard") {
    if (v == "ntsc") card.standard = 1;
    else if (v == "pal") card.standard = 3;
    else if (v == "secam") card.standard = 6;
    else problem = "unknown standard '" + v + "' (ntsc, pal or secam)";
  } else {
    if (v == "composite") card.source = 3;
    else if (v == "svideo") card.source = 1;
    else problem = "unknown source '" + v + "' (composite or svideo)";
  }
  return problem.empty();
}

// Opens the library at the capture size and pushes standard and source, as
// the program does after each initialisation. Returns whether an audio
// input device was found.
bool OpenCard(const CardOptions& card) {
  int32_t found = ZORV_Init(0, card.width, card.height);
  if (card.standard) ZORV_SetVideoFormat(card.standard);
  if (card.source) ZORV_SetVideoSource(card.source);
  return found != 0;
}

std::string HumanSize(long long bytes) {
  char text[32];
  if (bytes >= 1LL << 30) std::snprintf(text, sizeof text, "%.2f GB", bytes / double(1LL << 30));
  else if (bytes >= 1LL << 20) std::snprintf(text, sizeof text, "%.1f MB", bytes / double(1LL << 20));
  else std::snprintf(text, sizeof text, "%lld KB", bytes >> 10);
  return text;
}

int Record(int argc, char** argv) {
  if (argc < 3 || argv[2][0] == '-') return Usage("record needs a FILE");
  std::string file = argv[2];
  CardOptions card;
  double seconds = 5;
  int quality = 0, withAudio = 1;
  for (int i = 3; i < argc; ++i) {
    bool taken = false;
    std::string problem;
    if (!TakeCardOption(argc, argv, i, card, taken, problem)) return Usage(problem);
    if (taken) continue;
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage("unknown option '" + a + "'");
    std::string v = argv[++i];
    if (a == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(v.c_str(), &end);
      if (!end || *end || !(seconds > 0) || seconds > 86400) return Usage("bad duration '" + v + "'");
    } else if (a == "--audio") {
      if (v == "cd") quality = 0;
      else if (v == "radio") quality = 1;
      else if (v == "telephone") quality = 2;
      else if (v == "none") withAudio = 0;
      else return Usage("unknown audio quality '" + v + "' (cd, radio, telephone or none)");
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }

  const std::string where = platform::os::MapPath(file);
  // As the program does before it records: an old file of the name goes, so
  // that what appears is this recording.
  if (FileSize(where) >= 0 && std::remove(where.c_str()) != 0)
    return Fail("cannot replace " + where + ": " + std::strerror(errno));

  bool haveAudio = OpenCard(card);
  if (withAudio && !haveAudio)
    std::fprintf(stderr, "zorvcap-cli: no audio input device found; recording video only\n");
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  ZORV_CaptureVideo(file.c_str(), quality, withAudio);

  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  // The library reports a failed start only in its private message, so the
  // file is the witness: it must appear and grow within a few seconds.
  const auto startDeadline = begin + std::chrono::seconds(3);
  bool started = false;
  int shown = -1;
  while (!g_stopRequested && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = std::chrono::steady_clock::now();
    long long size = FileSize(where);
    started = started || size > 0;
    if (!started && now >= startDeadline) break;
    int elapsed = static_cast<int>(std::chrono::duration<double>(now - begin).count());
    if (tty && elapsed != shown) {
      shown = elapsed;
      std::printf("\rRecording %s: %d s, %s   ", file.c_str(), elapsed, HumanSize(std::max(0LL, size)).c_str());
      std::fflush(stdout);
    }
  }
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ZORV_CaptureStop();
  ZORV_Close();
  if (tty) std::printf("\n");

  long long size = FileSize(where);
  if (!started) return Fail("the recording did not start: " + where + (size < 0 ? " never appeared" : " stayed empty"));
  if (size <= 0) return Fail("the recording was not written to " + where);
  std::printf("Recorded %.1f s to %s (%s)\n", recorded, where.c_str(), HumanSize(size).c_str());
  return 0;
}

int Still(int argc, char** argv) {
  if (argc < 3 || argv[2][0] == '-') return Usage("still needs a FILE.bmp");
  std::string file = argv[2];
  CardOptions card;
  int depth = 24;
  std::optional<std::pair<int, int>> view;
  for (int i = 3; i < argc; ++i) {
    bool taken = false;
    std::string problem;
    if (!TakeCardOption(argc, argv, i, card, taken, problem)) return Usage(problem);
    if (taken) continue;
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage("unknown option '" + a + "'");
    std::string v = argv[++i];
    if (a == "--depth") {
      if (v != "24" && v != "16") return Usage("bad depth '" + v + "' (24 or 16)");
      depth = std::atoi(v.c_str());
    } else if (a == "--view") {
      int w = 0, h = 0;
      if (!ParseSize(v, w, h)) return Usage("bad view size '" + v + "' (WxH, 16 to 4096 each)");
      view = {w, h};
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }

  const std::string where = platform::os::MapPath(file);
  if (FileSize(where) >= 0 && std::remove(where.c_str()) != 0)
    return Fail("cannot replace " + where + ": " + std::strerror(errno));
  OpenCard(card);
  ZORV_RECT rect{0, 0, view ? view->first : card.width, view ? view->second : card.height};
  ZORV_PaintOverlay(&rect);
  ZORV_SetColorFormat(depth == 16 ? 1 : 0);
  ZORV_CaptureSequence(file.c_str());
  ZORV_Close();
  long long size = FileSize(where);
  if (size <= 0) return Fail("the still frame was not written to " + where);
  std::printf("Saved a %d-bit still of %dx%d to %s\n", depth, rect.right, rect.bottom, where.c_str());
  return 0;
}

// The exports cannot enumerate devices, so this command alone asks the
// platform's device enumeration directly.
int Devices() {
  using namespace platform::media;
  const struct {
    const char* title;
    GUID category;
  } kinds[] = {{"Video input devices", CLSID_VideoInputDeviceCategory},
               {"Audio input devices", CLSID_AudioInputDeviceCategory}};
  for (const auto& kind : kinds) {
    std::printf("%s:\n", kind.title);
    auto devices = EnumerateDevices(kind.category);
    if (devices.empty()) std::printf("  (none)\n");
    for (const auto& d : devices) {
      std::printf("  %s\n", platform::com::ToUtf8(d.friendlyName).c_str());
      std::printf("      %s%s%s\n", d.path.c_str(), d.why.empty() ? "" : ": ", d.why.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  std::string command = argv[1];
  if (command == "record") return Record(argc, argv);
  if (command == "still") return Still(argc, argv);
  if (command == "devices") return argc == 2 ? Devices() : Usage("devices takes no options");
  if (command == "--help" || command == "-h") {
    std::printf("%s", kUsage);
    return 0;
  }
  return Usage("unknown command '" + command + "'");
}
