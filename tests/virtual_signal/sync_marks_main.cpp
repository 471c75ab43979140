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

#include <unistd.h>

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

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  // One probe for both streams: "key=value" lines, video and audio entries.
  std::vector<uint8_t> probe;
  if (!ReadAll("ffprobe -v error -show_entries stream=codec_type,width,height,avg_frame_rate,sample_rate "
               "-of default=nw=1 " + Quote(file),
               probe)) {
    std::fprintf(stderr, "%s: ffprobe could not read it\n", file.c_str());
    return 2;
  }
  int width = 0, height = 0, num = 0, den = 1, rate = 0;
  {
    std::string text(probe.begin(), probe.end()), kind;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "codec_type") kind = value;
      if (kind == "video" && key == "width" && !width) width = std::atoi(value.c_str());
      if (kind == "video" && key == "height" && !height) height = std::atoi(value.c_str());
      if (kind == "video" && key == "avg_frame_rate" && !num) std::sscanf(value.c_str(), "%d/%d", &num, &den);
      if (kind == "audio" && key == "sample_rate" && !rate) rate = std::atoi(value.c_str());
    }
  }
  if (width <= 0 || height <= 0 || num <= 0 || den <= 0) {
    std::fprintf(stderr, "%s: no readable video stream\n", file.c_str());
    return 2;
  }
  if (rate <= 0) {
    std::fprintf(stderr, "%s: no readable audio stream\n", file.c_str());
    return 2;
  }

  // One decoding run writes both streams to a private folder.
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorv_sync_marks_XXXXXX";
  const char* dir = mkdtemp(dirTemplate.data());
  if (!dir) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string audioPath = std::string(dir) + "/a.raw", videoPath = std::string(dir) + "/v.raw";
  std::vector<uint8_t> audio, video, ignored;
  const bool decoded = ReadAll("ffmpeg -v error -nostdin -i " + Quote(file) + " -map 0:a:0 -ac 1 -f s16le -acodec pcm_s16le " +
                                   Quote(audioPath) + " -map 0:v:0 -f rawvideo -pix_fmt gray " + Quote(videoPath),
                               ignored) &&
                       ReadFile(audioPath, audio) && ReadFile(videoPath, video);
  std::remove(audioPath.c_str());
  std::remove(videoPath.c_str());
  rmdir(dir);
  if (!decoded) {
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
