// Recording on the virtual card, measured from outside the process:
//
//   recording_bench run WORK_DIR CLI
//     CLI is zorvcap-cli. For each size, rounds of three runs in rotated
//     order, all PAL 25 fps RGB24 + CD audio into AVI for the same time:
//       ours     zorvcap-cli record (the card draws and paces the frames)
//       ffmpeg   -re lavfi testsrc2 + sine, rawvideo bgr24 + pcm_s16le
//       floor    this program writing the same bytes at the same pace
//     CPU is each process's user+sys from wait4. Start-up (spawn to the
//     first frame in the file: wall time, and CPU from /proc) is given on
//     its own, and CPU per frame is counted after it. Frames are counted by
//     ffprobe (an empty video chunk is a dropped frame).
//     Then the dropped-frame runs at 1920x1080, four recordings at once at
//     704x576, and the most recordings at once this machine holds.
//   recording_bench floor FILE SECONDS WIDTH HEIGHT
//     The paced write: every 40 ms a video chunk and an audio chunk of the
//     recording's sizes, written to FILE.
//
// Environment: BENCH_QUICK=1 for the short version; PAIRS, REC_SECONDS,
// DROP_RUNS, DROP_SECONDS, FOUR_SECONDS, CAPACITY_SECONDS, CAPACITY_MAX
// override single figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace zb = zorv::bench;

namespace {

constexpr int kRate = 25;
constexpr size_t kAudioPerFrame = 44100 / kRate * 4;  // CD audio: 16-bit stereo

struct Size {
  int width, height;
  std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
  size_t FrameBytes() const { return size_t((width * 3 + 3) / 4 * 4) * size_t(height); }
  // Bytes a second of recording puts on disk.
  double BytesPerSecond() const { return double(FrameBytes() + kAudioPerFrame + 16) * kRate; }
};

enum class Side { Ours, Ffmpeg, Floor };
const char* const kSideNames[] = {"ours", "ffmpeg", "paced write"};
const char* const kTags[] = {"ours", "ffmpeg", "floor"};  // file names

struct Recording {
  bool ok = false;
  double wallMs = 0, cpuMs = 0;
  double startWallMs = NAN, startCpuMs = NAN;  // to the first frame in the file
  long chunks = 0, empty = 0;                  // video chunks; those without a picture
  long peerDrops = 0;                          // ffmpeg's own count
  double SteadyCpuPerFrame() const {
    long frames = chunks - empty;
    return ok && frames > 1 && !std::isnan(startCpuMs) ? (cpuMs - startCpuMs) / double(frames - 1) : NAN;
  }
};

off_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Where the 'movi' list's tag is in the first 256 KiB written so far, or -1.
off_t MoviOffset(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> head(256 << 10);
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  for (ssize_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(&head[size_t(i)], "movi", 4) == 0) return i;
  return -1;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Video chunks of an AVI file and how many are empty, as ffprobe reads them.
bool CountChunks(const std::string& avi, const std::string& work, long& chunks, long& empty) {
  const std::string list = work + "/packets.txt";
  if (!zb::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of",
                "csv=p=0", avi},
               list)
           .ok)
    return false;
  std::ifstream in(list);
  chunks = empty = 0;
  for (long size; in >> size;) ++chunks, empty += size == 0;
  ::unlink(list.c_str());
  return chunks > 0;
}

std::vector<std::string> Command(Side side, const std::string& cli, const std::string& self, const Size& s,
                                 int seconds, const std::string& file, const std::string& progress) {
  const std::string secs = std::to_string(seconds);
  switch (side) {
    case Side::Ours:
      return {cli, "record", file, "--seconds", secs, "--size", s.Name(), "--standard", "pal", "--audio", "cd"};
    case Side::Ffmpeg:
      return {"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
              "testsrc2=size=" + s.Name() + ":rate=25", "-re", "-f", "lavfi", "-i",
              "sine=frequency=1000:sample_rate=44100", "-t", secs, "-map", "0:v", "-map", "1:a", "-c:v", "rawvideo",
              "-pix_fmt", "bgr24", "-c:a", "pcm_s16le", "-ac", "2", "-progress", progress, "-y", file};
    case Side::Floor:
      return {self, "floor", file, secs, std::to_string(s.width), std::to_string(s.height)};
  }
  return {};
}

long LastDropCount(const std::string& progress) {
  std::ifstream in(progress);
  long drops = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("drop_frames=", 0) == 0) drops = std::atol(line.c_str() + 12);
  return drops;
}

// The virtual card whatever devices the machine has, and no window.
const std::map<std::string, std::string> kEnv = {{"ZORV_VIDEO_DEVICES", ""}, {"DISPLAY", ""}};

// One recording, watched until its first frame is in the file.
Recording Record(Side side, const std::string& cli, const std::string& self, const Size& s, int seconds,
                 const std::string& work, const std::string& tag) {
  const std::string file = work + "/" + tag + ".avi", progress = work + "/" + tag + ".progress";
  ::unlink(file.c_str());
  Recording r;
  zb::Child child = zb::Start(Command(side, cli, self, s, seconds, file, progress), work + "/" + tag + ".log", kEnv);
  // The first frame is in the file once it reaches past the start of the
  // 'movi' list by a chunk header and a frame (headers differ in size).
  off_t firstFrame = -1;
  while (!Exited(child.pid)) {
    if (firstFrame < 0) {
      if (off_t movi = MoviOffset(file); movi >= 0) firstFrame = movi + 12 + off_t(s.FrameBytes());
    } else if (FileBytes(file) >= firstFrame) {
      r.startCpuMs = zb::CpuMsSoFar(child.pid);
      r.startWallMs = (zb::Now() - child.startSeconds) * 1e3;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  zb::Exit e = zb::Wait(child);
  r.wallMs = e.wallMs, r.cpuMs = e.cpuMs;
  if (side == Side::Floor) {
    r.chunks = long(seconds) * kRate;
    r.ok = e.ok;
  } else {
    r.ok = e.ok && CountChunks(file, work, r.chunks, r.empty);
  }
  if (side == Side::Ffmpeg) r.peerDrops = LastDropCount(progress);
  if (!r.ok) zb::Note(std::string(kSideNames[int(side)]) + " recording " + s.Name() + " failed: see " + work + "/" +
                      tag + ".log");
  else ::unlink((work + "/" + tag + ".log").c_str());
  ::unlink(file.c_str());
  ::unlink(progress.c_str());
  return r;
}

std::string Ms(const zb::Spread& s) { return zb::Text(s, "%.3f") + " ms"; }

template <class F>
std::vector<double> Each(const std::vector<Recording>& v, F f) {
  std::vector<double> out;
  for (const auto& r : v) out.push_back(f(r));
  return out;
}

// Runs `count` of ours at once; returns the dropped frames over all of them
// (-1 when one failed) and prints each one's figures.
long AtOnce(int count, int seconds, const std::string& cli, const Size& s, const std::string& work) {
  std::vector<zb::Child> children;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(work + "/at-once-" + std::to_string(i) + ".avi");
    children.push_back(zb::Start(Command(Side::Ours, cli, "", s, seconds, files.back(), ""),
                                 work + "/at-once-" + std::to_string(i) + ".log", kEnv));
  }
  long drops = 0, shortest = -1;
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    zb::Exit e = zb::Wait(children[size_t(i)]);
    long chunks = 0, empty = 0;
    if (!e.ok || !CountChunks(files[size_t(i)], work, chunks, empty)) failed = true;
    drops += empty;
    shortest = shortest < 0 ? chunks : std::min(shortest, chunks);
    ::unlink(files[size_t(i)].c_str());
    if (e.ok) ::unlink((work + "/at-once-" + std::to_string(i) + ".log").c_str());
  }
  std::printf("  %d at once, %s, %d s: %ld dropped frames, fewest chunks in a file %ld of %d%s\n", count,
              s.Name().c_str(), seconds, drops, shortest, seconds * kRate, failed ? ", A RECORDING FAILED" : "");
  std::fflush(stdout);
  return failed ? -1 : drops;
}

double FreeBytes(const std::string& dir) {
  struct statvfs v {};
  return ::statvfs(dir.c_str(), &v) == 0 ? double(v.f_bavail) * double(v.f_frsize) : 0;
}

int RunAll(const std::string& work, const std::string& cli, const std::string& self) {
  const bool quick = zb::Quick();
  const int pairs = zb::EnvInt("PAIRS", quick ? 3 : 7);
  const int recSeconds = zb::EnvInt("REC_SECONDS", quick ? 4 : 10);
  const std::vector<Size> sizes = {{176, 144}, {352, 288}, {704, 576}, {1280, 720}, {1920, 1080}};

  std::printf("== CPU per recorded frame, PAL 25 fps RGB24 + CD audio, %d s, %d rounds of ours / ffmpeg / paced "
              "write in rotated order, %s\n",
              recSeconds, pairs, work.c_str());
  bool belowFfmpeg = true;
  std::string perSize;
  for (const Size& s : sizes) {
    std::vector<Recording> runs[3];
    auto side = [&](Side k) {
      return [&, k] {
        runs[int(k)].push_back(Record(k, cli, self, s, recSeconds, work, kTags[int(k)]));
        return 0.0;
      };
    };
    zb::Rounds(pairs, {side(Side::Ours), side(Side::Ffmpeg), side(Side::Floor)});
    auto perFrame = [](const Recording& r) { return r.SteadyCpuPerFrame(); };
    auto startWall = [](const Recording& r) { return r.startWallMs; };
    auto startCpu = [](const Recording& r) { return r.startCpuMs; };
    auto whole = [](const Recording& r) {
      return r.ok && r.chunks > r.empty ? r.cpuMs / double(r.chunks - r.empty) : NAN;
    };
    const auto ours = Each(runs[0], perFrame), peer = Each(runs[1], perFrame), floor = Each(runs[2], perFrame);
    const double copy = zb::MemcpyMs(s.FrameBytes());
    long oursDrops = 0, peerDrops = 0, peerEmpty = 0;
    for (const auto& r : runs[0]) oursDrops += r.empty;
    for (const auto& r : runs[1]) peerDrops += r.peerDrops, peerEmpty += r.empty;
    std::printf("%s: CPU per frame after start-up: ours %s, ffmpeg %s, paced write %s, memcpy %.3f ms\n",
                s.Name().c_str(), Ms(zb::Summarize(ours)).c_str(), Ms(zb::Summarize(peer)).c_str(),
                Ms(zb::Summarize(floor)).c_str(), copy);
    std::printf("  whole process per frame (start-up included): ours %s, ffmpeg %s\n",
                Ms(zb::Summarize(Each(runs[0], whole))).c_str(), Ms(zb::Summarize(Each(runs[1], whole))).c_str());
    std::printf("  start-up to the first frame in the file: wall ours %s, ffmpeg %s, paced write %s; CPU ours %s, "
                "ffmpeg %s\n",
                Ms(zb::Summarize(Each(runs[0], startWall))).c_str(), Ms(zb::Summarize(Each(runs[1], startWall))).c_str(),
                Ms(zb::Summarize(Each(runs[2], startWall))).c_str(), Ms(zb::Summarize(Each(runs[0], startCpu))).c_str(),
                Ms(zb::Summarize(Each(runs[1], startCpu))).c_str());
    std::printf("  dropped frames: ours %ld (empty chunks), ffmpeg %ld (its count) + %ld empty chunks\n", oursDrops,
                peerDrops, peerEmpty);
    char floorText[160];
    std::snprintf(floorText, sizeof floorText, "paced write %.3f ms/frame, memcpy %.3f ms/frame",
                  zb::Summarize(floor).median, copy);
    const std::string measure = "rec " + s.Name() + " CPU/frame";
    const zb::Spread toFloor = zb::Summarize(zb::Ratios(ours, floor)), toPeer = zb::Summarize(zb::Ratios(ours, peer));
    zb::Row(measure, "ours/paced-write", toFloor, floorText);
    zb::Row(measure, "ours/ffmpeg", toPeer, floorText);
    char startFloor[96];
    std::snprintf(startFloor, sizeof startFloor, "paced write %.0f ms",
                  zb::Summarize(Each(runs[2], startWall)).median);
    zb::Row("rec " + s.Name() + " start-up wall", "ours/ffmpeg",
            zb::Summarize(zb::Ratios(Each(runs[0], startWall), Each(runs[1], startWall))), startFloor);
    if (s.width == 704)
      zb::Target(toFloor.count && toFloor.median <= 1.5, "CPU/frame 704x576 <= 1.5x paced write: " + zb::Text(toFloor));
    if (s.width == 176)
      zb::Target(toFloor.count && toFloor.median <= 2.0, "CPU/frame 176x144 <= 2x paced write: " + zb::Text(toFloor));
    belowFfmpeg = belowFfmpeg && toPeer.count && toPeer.median < 1;
    perSize += " " + s.Name() + " " + zb::Text(toPeer) + ";";
  }
  zb::Target(belowFfmpeg, "CPU/frame below ffmpeg's at every size:" + perSize);

  // Dropped frames at 1920x1080, one recording after another.
  const Size full{1920, 1080};
  const int dropRuns = zb::EnvInt("DROP_RUNS", quick ? 3 : 20), dropSeconds = zb::EnvInt("DROP_SECONDS", quick ? 5 : 10);
  std::printf("== dropped frames: %d recordings of %d s at 1920x1080\n", dropRuns, dropSeconds);
  std::vector<double> drops;
  bool allRan = true;
  for (int i = 0; i < dropRuns; ++i) {
    Recording r = Record(Side::Ours, cli, self, full, dropSeconds, work, "drops");
    allRan = allRan && r.ok;
    drops.push_back(double(r.empty));
    std::printf("  run %d: %ld chunks, %ld empty\n", i + 1, r.chunks, r.empty);
    std::fflush(stdout);
  }
  double total = 0;
  for (double d : drops) total += d;
  char text[200];
  std::snprintf(text, sizeof text, "0 dropped frames in %d recordings of %d s at 1920x1080: %.0f dropped, per run %s",
                dropRuns, dropSeconds, total, zb::Text(zb::Summarize(drops), "%.0f").c_str());
  zb::Target(allRan && total == 0, text);

  // Four recordings at once, each its own process.
  const Size pal{704, 576};
  int fourSeconds = zb::EnvInt("FOUR_SECONDS", quick ? 60 : 600);
  const double room = FreeBytes(work) / 2;  // leave the shared disk half its free space
  if (4 * pal.BytesPerSecond() * fourSeconds > room) {
    int fits = int(room / (4 * pal.BytesPerSecond()));
    zb::Note("four at once shortened from " + std::to_string(fourSeconds) + " s to " + std::to_string(fits) +
             " s: half the free disk space holds no more");
    fourSeconds = fits;
  }
  std::printf("== four recordings at once, 704x576 + CD audio, %d s\n", fourSeconds);
  long fourDrops = fourSeconds > 0 ? AtOnce(4, fourSeconds, cli, pal, work) : -1;
  zb::Target(fourDrops == 0, "four recordings at once at 704x576, " + std::to_string(fourSeconds) +
                                            " s: " + std::to_string(fourDrops) + " dropped frames (-1: failed)");

  // The most at once: more and more until one drops a frame.
  const int capSeconds = zb::EnvInt("CAPACITY_SECONDS", quick ? 10 : 60);
  const int capMax = zb::EnvInt("CAPACITY_MAX", 2 * int(std::thread::hardware_concurrency()));
  std::printf("== the most recordings at once at 704x576 (%d s each step, up to %d)\n", capSeconds, capMax);
  int held = 0;
  for (int n = 4; n <= capMax; n += 2) {
    if (n * pal.BytesPerSecond() * capSeconds > FreeBytes(work) / 2) {
      zb::Note("capacity search stopped at " + std::to_string(n) + " at once: disk space");
      break;
    }
    if (AtOnce(n, capSeconds, cli, pal, work) != 0) break;
    held = n;
  }
  std::snprintf(text, sizeof text,
                "the most recordings at once at 704x576 without a dropped frame: %d%s (%d s each, %u cores, shared "
                "machine)",
                held, held >= capMax ? " or more" : "", capSeconds, std::thread::hardware_concurrency());
  std::printf("%s\n", text);
  zb::Row("rec 704x576 at once", "most held", zb::Summarize({double(held)}), "4 required");
  return 0;
}

// The paced write: the same chunks a recording writes, every 40 ms.
int Floor(const std::string& file, int seconds, int width, int height) {
  const Size s{width, height};
  std::vector<char> video(8 + s.FrameBytes(), 'v'), audio(8 + kAudioPerFrame, 'a');
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  auto writeAll = [fd](const std::vector<char>& b) {
    for (size_t done = 0; done < b.size();) {
      ssize_t n = ::write(fd, b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
  const char list[12] = {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};  // as a recording begins its data
  if (::write(fd, list, sizeof list) != sizeof list) return 1;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < seconds * kRate; ++i) {
    video[8] = char(i);
    if (!writeAll(video) || !writeAll(audio)) return 1;
    next.tv_nsec += 1000000000 / kRate;
    if (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return ::close(fd) == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: recording_bench run WORK_DIR ZORVCAP_CLI\n"
               "       recording_bench floor FILE SECONDS WIDTH HEIGHT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "floor" && argc == 6) return Floor(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "run" && argc == 4) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return RunAll(argv[2], argv[3], self);
  }
  return Usage();
}
