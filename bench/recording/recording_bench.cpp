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
// override single figures; GIVE_BACK=1 gives the four recordings' disk space
// back as they grow even when the disk could hold them; REC_SIZE=WxH runs
// only the CPU per frame at that size (for profiling one size).
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// What a recording's file holds: video chunks, those of them without a
// picture, and the audio's length in bytes. A dropped frame leaves an empty
// chunk or no chunk at all; either way the pictures fall short of the frames
// the sound lasts. (ffprobe leaves empty chunks out of its packets, so its
// video count is the pictures.)
struct Chunks {
  long video = 0, empty = 0;
  double audioBytes = 0;
  long Pictures() const { return video - empty; }
  long AudioFrames() const { return std::lround(audioBytes / double(kAudioPerFrame)); }
  long Dropped() const { return std::max(empty, AudioFrames() - Pictures()); }
};

enum class Side { Ours, Ffmpeg, Floor };
const char* const kSideNames[] = {"ours", "ffmpeg", "paced write"};
const char* const kTags[] = {"ours", "ffmpeg", "floor"};  // file names

struct Recording {
  bool ok = false;
  double wallMs = 0, cpuMs = 0;
  double startWallMs = NAN, startCpuMs = NAN;  // to the first frame in the file
  Chunks chunks;
  long ownDrops = -1;  // the program's own count (zorvcap-cli's report, ffmpeg's progress)
  long Pictures() const { return chunks.Pictures(); }
  double SteadyCpuPerFrame() const {
    long frames = Pictures();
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

// The chunks of an AVI file as ffprobe reads them.
bool CountChunks(const std::string& avi, const std::string& work, Chunks& out) {
  const std::string list = work + "/packets.txt";
  if (!zb::Run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,size", "-of", "csv=p=0", avi}, list)
           .ok)
    return false;
  std::ifstream in(list);
  out = Chunks{};
  char comma = 0;
  for (long stream = 0, size = 0; in >> stream >> comma >> size;) {
    if (stream == 0) ++out.video, out.empty += size == 0;
    else out.audioBytes += double(size);
  }
  ::unlink(list.c_str());
  return out.video > 0;
}

std::vector<std::string> Command(Side side, const std::string& cli, const std::string& self, const Size& s,
                                 int seconds, const std::string& file, const std::string& progress) {
  const std::string secs = std::to_string(seconds);
  switch (side) {
    case Side::Ours:
      return {cli,     "record",  file, "--seconds", secs,      "--size",         s.Name(), "--standard", "pal",
              "--audio", "cd",      "--device",  "virtual", "--audio-device", "virtual",  "-y"};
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

// The dropped frames zorvcap-cli reports itself ("N frames written, M
// dropped"), or -1.
long CliDropped(const std::string& log) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" dropped");
    if (at == std::string::npos || line.find("frames written") == std::string::npos) continue;
    size_t start = line.rfind(' ', at - 1);
    return std::atol(line.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  return -1;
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
    r.chunks.video = long(seconds) * kRate;
    r.ok = e.ok;
  } else {
    r.ok = e.ok && CountChunks(file, work, r.chunks);
  }
  if (side == Side::Ffmpeg) r.ownDrops = LastDropCount(progress);
  if (side == Side::Ours) r.ownDrops = CliDropped(work + "/" + tag + ".log");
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

// Follows an AVI file while it is written, chunk header by chunk header,
// counting video chunks and empty ones; behind it, the bodies of the large
// chunks it has passed can be given back to the disk (a hole punched, the
// file keeps its size), so that long recordings need no more room than a few
// seconds of them. Every chunk header, list and index stays as written: the
// recorder reads the finished file back (its summary walks the chunks).
class ChunkWalker {
 public:
  explicit ChunkWalker(std::string path) : m_path(std::move(path)) {}
  // Reads every complete chunk written so far.
  void Advance() {
    int fd = ::open(m_path.c_str(), O_RDONLY);
    if (fd < 0) return;
    const off_t size = FileBytes(m_path);
    char head[12];
    while (m_offset + 12 <= size && ::pread(fd, head, 12, m_offset) == 12) {
      uint32_t length = 0;
      std::memcpy(&length, head + 4, 4);
      if (!std::memcmp(head, "RIFF", 4) || !std::memcmp(head, "LIST", 4)) {
        m_offset += 12;  // into the list: its chunks follow
        continue;
      }
      const off_t next = m_offset + 8 + off_t(length) + off_t(length & 1);
      if (next > size) break;  // not all written yet
      if (head[2] == 'd' && (head[3] == 'b' || head[3] == 'c')) {
        ++counts.video, counts.empty += length == 0;
        // Whole blocks inside a picture's bytes.
        const off_t body = m_offset + 8;
        const off_t from = (body + kBlock - 1) / kBlock * kBlock, to = (body + off_t(length)) / kBlock * kBlock;
        if (to > from) m_holes.emplace_back(from, to);
      }
      if (head[2] == 'w' && head[3] == 'b') counts.audioBytes += double(length);
      m_offset = next;
    }
    ::close(fd);
  }
  // Frees the pictures read so far.
  void GiveBack() {
    if (m_holes.empty()) return;
    int fd = ::open(m_path.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (const auto& [from, to] : m_holes) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
    m_holes.clear();
    ::close(fd);
  }
  Chunks counts;

 private:
  static constexpr off_t kBlock = 4096;
  std::string m_path;
  off_t m_offset = 0;
  std::vector<std::pair<off_t, off_t>> m_holes;
};

// Runs `count` of ours at once; returns the dropped frames over all of them
// (-1 when one failed) and prints each one's figures. With `giveBack` the
// files are followed while they grow and their disk space given back (see
// ChunkWalker); without, ffprobe counts them too and must agree.
long AtOnce(int count, int seconds, const std::string& cli, const Size& s, const std::string& work, bool giveBack) {
  std::vector<zb::Child> children;
  std::vector<std::string> files;
  std::vector<ChunkWalker> walkers;
  for (int i = 0; i < count; ++i) {
    files.push_back(work + "/at-once-" + std::to_string(i) + ".avi");
    ::unlink(files.back().c_str());
    walkers.emplace_back(files.back());
    children.push_back(zb::Start(Command(Side::Ours, cli, "", s, seconds, files.back(), ""),
                                 work + "/at-once-" + std::to_string(i) + ".log", kEnv));
  }
  if (giveBack) {
    for (bool running = true; running;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      running = false;
      for (int i = 0; i < count; ++i) {
        running = running || !Exited(children[size_t(i)].pid);
        walkers[size_t(i)].Advance();
        walkers[size_t(i)].GiveBack();
      }
    }
  }
  long drops = 0, own = 0, shortest = -1;
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    zb::Exit e = zb::Wait(children[size_t(i)]);
    ChunkWalker& walker = walkers[size_t(i)];
    walker.Advance();
    Chunks counts = walker.counts;
    if (!e.ok) failed = true;
    if (!giveBack) {
      Chunks probed;
      if (!CountChunks(files[size_t(i)], work, probed)) failed = true;
      if (probed.Dropped() != counts.Dropped() || probed.audioBytes != counts.audioBytes)
        zb::Note("chunks of " + files[size_t(i)] + " followed while written: " + std::to_string(counts.Pictures()) +
                 " pictures, " + std::to_string(counts.Dropped()) + " dropped, against ffprobe's " +
                 std::to_string(probed.Pictures()) + ", " + std::to_string(probed.Dropped()));
      counts = probed;
    }
    drops += counts.Dropped();
    own += CliDropped(work + "/at-once-" + std::to_string(i) + ".log");
    shortest = shortest < 0 ? counts.Pictures() : std::min(shortest, counts.Pictures());
    ::unlink(files[size_t(i)].c_str());
    if (e.ok) ::unlink((work + "/at-once-" + std::to_string(i) + ".log").c_str());
  }
  std::printf("  %d at once, %s, %d s: %ld dropped frames (zorvcap-cli says %ld), fewest pictures in a file %ld of "
              "%d%s\n",
              count, s.Name().c_str(), seconds, drops, own, shortest, seconds * kRate,
              failed ? ", A RECORDING FAILED" : "");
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
  std::vector<Size> sizes = {{176, 144}, {352, 288}, {704, 576}, {1280, 720}, {1920, 1080}};
  const char* only = std::getenv("REC_SIZE");
  if (only && *only)
    std::erase_if(sizes, [&](const Size& s) { return s.Name() != only; });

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
      return r.ok && r.Pictures() > 0 ? r.cpuMs / double(r.Pictures()) : NAN;
    };
    const auto ours = Each(runs[0], perFrame), peer = Each(runs[1], perFrame), floor = Each(runs[2], perFrame);
    const double copy = zb::MemcpyMs(s.FrameBytes());
    long oursDrops = 0, peerDrops = 0, peerShort = 0;
    long oursOwn = 0;
    for (const auto& r : runs[0]) oursDrops += r.chunks.Dropped(), oursOwn += r.ownDrops;
    for (const auto& r : runs[1]) peerDrops += r.ownDrops, peerShort += r.chunks.Dropped();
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
    std::printf("  dropped frames: ours %ld (pictures fewer than the sound lasts; %ld by zorvcap-cli's own count), "
                "ffmpeg %ld (its count; %ld pictures fewer than its sound lasts)\n",
                oursDrops, oursOwn, peerDrops, peerShort);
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
      zb::Target(toFloor.count && toFloor.median <= 1.2, "CPU/frame 704x576 <= 1.2x paced write: " + zb::Text(toFloor));
    if (s.width == 176)
      zb::Target(toFloor.count && toFloor.median <= 2.0, "CPU/frame 176x144 <= 2x paced write: " + zb::Text(toFloor));
    belowFfmpeg = belowFfmpeg && toPeer.count && toPeer.median < 1;
    perSize += " " + s.Name() + " " + zb::Text(toPeer) + ";";
  }
  if (only && *only) return 0;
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
    drops.push_back(double(r.chunks.Dropped()));
    std::printf("  run %d: %ld pictures, the sound lasts %ld frames: %ld dropped (zorvcap-cli says %ld)\n", i + 1,
                r.chunks.Pictures(), r.chunks.AudioFrames(), r.chunks.Dropped(), r.ownDrops);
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
  const int fourSeconds = zb::EnvInt("FOUR_SECONDS", quick ? 60 : 600);
  // Half the free disk space at most; past that the files give their space
  // back as they grow.
  const bool giveBack = 4 * pal.BytesPerSecond() * fourSeconds > FreeBytes(work) / 2 || zb::EnvInt("GIVE_BACK", 0);
  std::printf("== four recordings at once, 704x576 + CD audio, %d s%s\n", fourSeconds,
              giveBack ? " (disk space given back behind the writers)" : "");
  const long fourDrops = AtOnce(4, fourSeconds, cli, pal, work, giveBack);
  zb::Target(fourDrops == 0, "four recordings at once at 704x576, " + std::to_string(fourSeconds) +
                                 " s: " + std::to_string(fourDrops) + " dropped frames (-1: failed)");

  // The most at once: more and more until one drops a frame.
  const int capSeconds = zb::EnvInt("CAPACITY_SECONDS", quick ? 10 : 60);
  const int capMax = zb::EnvInt("CAPACITY_MAX", 2 * int(std::thread::hardware_concurrency()));
  std::printf("== the most recordings at once at 704x576 (%d s each step, up to %d)\n", capSeconds, capMax);
  int held = 0;
  for (int n = 4; n <= capMax; n += 2) {
    if (AtOnce(n, capSeconds, cli, pal, work, n * pal.BytesPerSecond() * capSeconds > FreeBytes(work) / 2) != 0)
      break;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the lines of the scripts around it
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return RunAll(argv[2], argv[3], self);
  }
  return Usage();
}
