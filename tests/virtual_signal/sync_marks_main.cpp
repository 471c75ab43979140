// zorv_sync_marks FILE: finds the virtual signal's clicks and flashes in a
// recording (any file ffmpeg reads) and prints how far each flash lies from
// its click.
//
// Output, one item a line:
//   click SECONDS
//   flash SECONDS
//   offsets PAIRED mean SECONDS max SECONDS unpaired COUNT
// A positive offset means the picture lags the sound. Frame times are the
// frame index over the stream's average rate (the AVI writer keeps a frame's
// slot for a dropped frame, and ffmpeg keeps the rate constant on decoding).
// Exit status: 0 when at least one flash was paired with a click, 1 when
// none was, 2 when the file could not be read.
#include "platform/devices/virtual/signal/sync_marks.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vs = platform::devices::virtual_signal;

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool ReadAll(const std::string& cmd, std::vector<uint8_t>& out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  return pclose(p) == 0;
}

std::string Probe(const std::string& file, const char* stream, const char* entries) {
  std::vector<uint8_t> out;
  const std::string cmd = std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=" + entries +
                          " -of csv=p=0 " + Quote(file);
  if (!ReadAll(cmd, out)) return {};
  std::string s(out.begin(), out.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ',')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  int width = 0, height = 0, num = 0, den = 1, rate = 0;
  if (std::sscanf(Probe(file, "v:0", "width,height,avg_frame_rate").c_str(), "%d,%d,%d/%d", &width, &height, &num,
                  &den) != 4 ||
      width <= 0 || height <= 0 || num <= 0 || den <= 0) {
    std::fprintf(stderr, "%s: no readable video stream\n", file.c_str());
    return 2;
  }
  rate = std::atoi(Probe(file, "a:0", "sample_rate").c_str());
  if (rate <= 0) {
    std::fprintf(stderr, "%s: no readable audio stream\n", file.c_str());
    return 2;
  }

  std::vector<uint8_t> audio, video;
  if (!ReadAll("ffmpeg -v error -i " + Quote(file) + " -map 0:a:0 -ac 1 -f s16le -acodec pcm_s16le -", audio) ||
      !ReadAll("ffmpeg -v error -i " + Quote(file) + " -map 0:v:0 -f rawvideo -pix_fmt gray -", video)) {
    std::fprintf(stderr, "%s: ffmpeg could not decode it\n", file.c_str());
    return 2;
  }
  std::vector<int16_t> samples(audio.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(audio[2 * i] | (audio[2 * i + 1] << 8));
  const size_t frameBytes = size_t(width) * size_t(height);
  std::vector<double> luma(video.size() / frameBytes);
  for (size_t f = 0; f < luma.size(); ++f) {
    uint64_t sum = 0;
    for (size_t i = 0; i < frameBytes; ++i) sum += video[f * frameBytes + i];
    luma[f] = double(sum) / double(frameBytes);
  }

  const std::vector<double> clicks = vs::FindClicks(std::span<const int16_t>(samples), 1, rate);
  const std::vector<double> flashes = vs::FindFlashes(std::span<const double>(luma), double(num) / den);
  for (double c : clicks) std::printf("click %.6f\n", c);
  for (double f : flashes) std::printf("flash %.6f\n", f);
  const vs::SyncReport r = vs::PairMarks(clicks, flashes);
  std::printf("offsets %zu mean %.6f max %.6f unpaired %zu\n", r.offsets.size(), r.meanOffset, r.maxAbsOffset,
              r.unpairedFlashes);
  return r.offsets.empty() ? 1 : 0;
}
