// A Matroska recording past 4 GiB (raw frames of the virtual card's largest
// size, so it takes well under a minute where the disk keeps up), judged by
// FFmpeg: the whole time recorded is in the file, its last seconds decode
// without an error, and the Cues, as libavformat reads them on opening,
// index the file to its end. Long and heavy on the disk: under its own
// ctest label, outside the default run.
#include <gtest/gtest.h>
#include <signal.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_fixture.h"

namespace recording_test {
namespace {

constexpr uintmax_t kPast4GiB = (uintmax_t(4) << 30) + (uintmax_t(256) << 20);

double Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

TEST_F(Cli, MatroskaPast4GiBKeepsItsWholeLengthAndItsCues) {
  const std::string file = m_dir.File("big.mkv");
  const std::string output = m_dir.File("big.out");
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = Spawn({"record", file, "--size", "1920x1152", "--standard", "pal", "--seconds", "600", "--audio",
                     "48k24", "--audio-device", "virtual"},
                    output);
  WaitForFirstBytes(file);
  const auto firstBytes = std::chrono::steady_clock::now();
  std::error_code ec;
  while (std::filesystem::file_size(file, ec) < kPast4GiB && !ec &&
         std::chrono::steady_clock::now() - firstBytes < std::chrono::minutes(8))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Ctrl+C: the file is finished as a user's would be.
  ::kill(pid, SIGINT);
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstBytes).count();
  ASSERT_EQ(Wait(pid), 0) << RunCommand("cat " + Quote(output)).out;
  const uintmax_t size = std::filesystem::file_size(file);
  std::printf("%.2f GiB in %.1f s of recording (%.1f s in all)\n", double(size) / (1 << 30), recorded,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  ASSERT_GT(size, kPast4GiB) << "the disk did not keep up within the time allowed";

  // The whole time: the container's duration and the last packet's time
  // both span what was recorded (less the frames in flight at either end).
  auto probe = RunCommand("ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1 " +
                          Quote(file));
  const double duration = Field(probe.out, "duration");
  auto last = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                         Quote(file) + " | tail -n 1");
  const double lastFrame = std::atof(last.out.c_str());
  auto audioEnd = RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " +
                             Quote(file) + " | tail -n 1");
  std::printf("duration %.3f s, last frame at %.3f s, last sound at %.3f s\n", duration, lastFrame,
              std::atof(audioEnd.out.c_str()));
  EXPECT_NEAR(duration, recorded, 1.5) << probe.out;
  EXPECT_NEAR(lastFrame, duration, 0.2);
  EXPECT_NEAR(std::atof(audioEnd.out.c_str()), lastFrame, 0.6) << "the sound lasts as long as the pictures";

  // The last three seconds, found through the index and decoded.
  auto tail = RunCommand("ffmpeg -nostdin -v error -sseof -3 -i " + Quote(file) + " -f null - 2>&1; echo status=$?");
  EXPECT_EQ(tail.out, "status=0\n");
  auto frames = RunCommand("ffmpeg -nostdin -v error -sseof -3 -i " + Quote(file) +
                           " -map 0:v -f framecrc - 2>/dev/null | grep -vc '^#'");
  EXPECT_GE(std::atoi(frames.out.c_str()), 50) << "three seconds of PAL";

  // The Cues, as libavformat reads them (before any packet adds to its
  // index): their last entry is within a second of the end, past the 4 GiB
  // mark.
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(avformat_open_input(&ctx, file.c_str(), nullptr, nullptr), 0);
  int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(video, 0);
  AVStream* st = ctx->streams[video];
  // The demuxer reads Cues that follow the clusters on its first seek.
  ASSERT_GE(av_seek_frame(ctx, video, 0, AVSEEK_FLAG_BACKWARD), 0);
  const int entries = avformat_index_get_entries_count(st);
  ASSERT_GT(entries, 0) << "no Cues";
  const AVIndexEntry* lastCue = avformat_index_get_entry(st, entries - 1);
  const double lastCueTime = double(lastCue->timestamp) * av_q2d(st->time_base);
  std::printf("%d cues, the last at %.3f s, byte %lld\n", entries, lastCueTime, (long long)lastCue->pos);
  EXPECT_NEAR(lastCueTime, lastFrame, 1.0);
  EXPECT_GT(uintmax_t(lastCue->pos), uintmax_t(4) << 30);
  avformat_close_input(&ctx);
}

}  // namespace
}  // namespace recording_test
