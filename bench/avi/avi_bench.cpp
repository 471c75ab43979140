// AVI writer benchmark; run_avi_bench.sh runs it beside its peers (dd for
// the disk, ffmpeg for muxing) and prints the ratios.
//
//   avi_bench throughput DIR WIDTH HEIGHT FRAMES [sync|nosync] [QUEUE_MIB]
//     RGB24 frames at 25 fps with CD audio, as fast as the writer takes
//     them; prints the file's bytes and the wall time (with sync: until the
//     data is on disk).
//   avi_bench mux VIDEO.raw AUDIO.raw OUT.avi WIDTH HEIGHT
//     Reads raw top-down bgr24 frames and s16le stereo 44100 Hz audio from
//     files, as ffmpeg does, and muxes them bottom-up; prints frames and the
//     process's CPU time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/avi/avi_writer.h"

using platform::media::AviWriter;

namespace {

constexpr REFERENCE_TIME kFrame25 = 400000;
constexpr size_t kAudioPerFrame = 44100 / 25 * 4;

BITMAPINFOHEADER Rgb24(int width, int height) {
  return platform::media::DibHeader(width, height, 24);
}

WAVEFORMATEX Cd() {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = 44100;
  wfx.wBitsPerSample = 16;
  wfx.nBlockAlign = 4;
  wfx.nAvgBytesPerSec = 44100 * 4;
  return wfx;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int Start(AviWriter& w, const std::string& path, int width, int height) {
  if (int err = w.Open(path)) {
    std::fprintf(stderr, "%s\n", w.ErrorText().c_str());
    return err;
  }
  if (w.AddVideoStream(Rgb24(width, height), kFrame25) != 0 || w.AddAudioStream(Cd()) != 1) {
    std::fprintf(stderr, "streams refused\n");
    return EINVAL;
  }
  w.SetMasterStream(1);
  return 0;
}

int Throughput(const std::string& dir, int width, int height, int frames, bool sync, size_t queueMiB) {
  std::string path = dir + "/bench_throughput.avi";
  std::vector<uint8_t> frame(size_t(DibStride(width, 24)) * size_t(height), 0x5A);
  std::vector<uint8_t> audio(kAudioPerFrame, 0x01);
  AviWriter::Options options;
  options.waitWhenFull = true;
  if (queueMiB) options.queueBytes = queueMiB << 20;
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  uint64_t bytes = 0;
  {
    AviWriter w(options);
    if (int err = Start(w, path, width, height)) return err;
    for (int i = 0; i < frames; ++i) {
      frame[0] = uint8_t(i);
      w.WriteAudio(audio.data(), audio.size());
      w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25);
    }
    if (int err = w.Close()) {
      std::fprintf(stderr, "%s\n", w.ErrorText().c_str());
      return err;
    }
    bytes = w.FileBytes();
    if (w.FramesDropped()) std::fprintf(stderr, "dropped %llu frames\n", (unsigned long long)w.FramesDropped());
  }
  if (sync) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::close(fd);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes=%llu seconds=%.4f cpu=%.4f\n", (unsigned long long)bytes, seconds, CpuSeconds() - cpu0);
  ::unlink(path.c_str());
  return 0;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

int Mux(const std::string& videoPath, const std::string& audioPath, const std::string& out, int width,
        int height) {
  int vfd = ::open(videoPath.c_str(), O_RDONLY), afd = ::open(audioPath.c_str(), O_RDONLY);
  if (vfd < 0 || afd < 0) {
    std::perror("open");
    return 1;
  }
  // The raw frames are top-down and the file's are bottom-up, so each frame
  // is stored with its rows in reverse order, as ffmpeg's AVI muxing does:
  // both files then decode to the same pictures. The width must give rows of
  // whole 4-byte units, as 704 does.
  if (DibStride(width, 24) != width * 3) {
    std::fprintf(stderr, "width %d needs row padding\n", width);
    return 2;
  }
  const size_t row = size_t(width) * 3;
  std::vector<uint8_t> frame(row * size_t(height)), flipped(frame.size());
  std::vector<uint8_t> audio(kAudioPerFrame);
  double cpu0 = CpuSeconds();
  AviWriter::Options options;
  options.waitWhenFull = true;
  AviWriter w(options);
  if (int err = Start(w, out, width, height)) return err;
  int frames = 0;
  while (ReadAll(vfd, frame.data(), frame.size())) {
    if (ReadAll(afd, audio.data(), audio.size())) w.WriteAudio(audio.data(), audio.size());
    for (int y = 0; y < height; ++y)
      std::memcpy(&flipped[row * size_t(height - 1 - y)], &frame[row * size_t(y)], row);
    w.WriteVideoFrame(flipped.data(), flipped.size(), frames * kFrame25);
    frames++;
  }
  int err = w.Close();
  double cpu = CpuSeconds() - cpu0;
  ::close(vfd);
  ::close(afd);
  if (err) {
    std::fprintf(stderr, "%s\n", w.ErrorText().c_str());
    return err;
  }
  std::printf("frames=%d cpu=%.4f\n", frames, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput" && argc >= 6)
    return Throughput(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      argc > 6 && std::string(argv[6]) == "sync", argc > 7 ? size_t(std::atoi(argv[7])) : 0);
  if (mode == "mux" && argc >= 7) return Mux(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  std::fprintf(stderr,
               "usage: avi_bench throughput DIR WIDTH HEIGHT FRAMES [sync|nosync] [QUEUE_MIB]\n"
               "       avi_bench mux VIDEO.raw AUDIO.raw OUT.avi WIDTH HEIGHT\n");
  return 2;
}
