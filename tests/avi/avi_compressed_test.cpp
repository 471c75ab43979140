// Compressed video through the AVI writer, judged by ffprobe and ffmpeg: a
// recording that runs through many RIFFs (the RIFF limit lowered, as if it
// were many gigabytes long) is read whole, with its key frames where the
// codec put them; one that fills the disk ends with a file that decodes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <filesystem>

#include "avi_test_util.h"
#include "ffprobe_judge.h"
#include "platform/media/avi/avi_writer.h"
#include "platform/media/codecs/video_encoder.h"
#include "tests/support/avi_whole.h"

using namespace avi_test;
using platform::media::AviWriter;
using platform::media::VideoCodec;
using platform::media::VideoEncoder;

namespace {

// 400000 units of 100 ns is 40 ms, one frame at 25 fps; each timestamp below is a frame count
// times this.
constexpr REFERENCE_TIME kFrame25 = 400000;

int CountOf(const std::string& bytes, const std::string& what) {
  int n = 0;
  for (size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1)) n++;
  return n;
}

TEST(AviCompressed, ManyRiffsAreReadWhole) {
  struct Case {
    VideoCodec codec;
    const char* codecName;
    int framesPerKey;
  };
  // The last field is how many frames go to one key frame: every ffv1 and MJPEG frame is a key
  // frame, and the H.264 encoder is expected to put one every 50.
  const Case cases[] = {{VideoCodec::kFfv1, "ffv1", 1}, {VideoCodec::kMjpeg, "mjpeg", 1}, {VideoCodec::kH264, "h264", 50}};
  const int width = 352, height = 288, frames = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codecName);
    TempDir dir;
    std::string path = dir.File("many-riffs.avi");
    std::string error;
    auto encoder = VideoEncoder::Create(c.codec, -1, Rgb24(width, height), kFrame25, &error);
    ASSERT_TRUE(encoder) << error;
    AviWriter::Options options;
    options.waitWhenFull = true;
    // A 64 KiB RIFF limit makes 150 frames spill over many AVIX continuation RIFFs, and 256 super
    // index slots leave room for an index chunk per RIFF.
    options.riffLimit = 64 * 1024;
    options.superIndexSlots = 256;
    AviWriter w(options);
    ASSERT_EQ(0, w.Open(path));
    ASSERT_EQ(0, w.AddVideoStream(encoder->OutputHeader(), kFrame25, encoder->CodecData()));
    ASSERT_EQ(1, w.AddAudioStream(Pcm(2, 44100, 16)));
    w.SetMasterStream(1);
    // 44100 / 25 * 4 = 7056 bytes, one frame's worth of 16-bit stereo audio.
    std::vector<uint8_t> audio(44100 / 25 * 4, 0x10);
    std::vector<uint8_t> frame = Frame(width, height, 0);
    frame.resize(frame.size() + VideoEncoder::kInputPadding);
    int written = 0, keys = 0;
    auto deliver = [&](const platform::media::EncodedChunk& chunk) {
      // The timestamp comes from the count of chunks already delivered, not from the loop index,
      // because chunks can come out later than their frames and the last ones only arrive from
      // Flush.
      ASSERT_TRUE(w.WriteVideoFrame(chunk.data, chunk.size, written * kFrame25, chunk.keyframe));
      keys += chunk.keyframe;
      written++;
    };
    for (int i = 0; i < frames; ++i) {
      // Rows that change with the frame make chunks of every size.
      Restamp(frame, width, height, i);
      // Inverts column i % width over the first (i * 7) % height rows; for example frame 50
      // inverts rows 0 to 61 of column 50.
      for (int y = 0; y < (i * 7) % height; ++y) frame[size_t(y) * DibStride(width, 24) + size_t(i % width) * 3] ^= 0xFF;
      ASSERT_TRUE(w.WriteAudio(audio.data(), audio.size()));
      ASSERT_TRUE(encoder->Encode(frame.data(), frame.size(), deliver)) << encoder->ErrorText();
    }
    ASSERT_TRUE(encoder->Flush(deliver));
    ASSERT_EQ(0, w.Close());
    ASSERT_EQ(frames, written);
    // Rounds up: 150 frames at 50 per key gives 3 key frames, and at 1 per key gives 150.
    EXPECT_EQ(keys, (frames + c.framesPerKey - 1) / c.framesPerKey);

    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A raw count of the tag in the file's bytes, so a match inside chunk data would also count.
    EXPECT_GE(CountOf(bytes, "AVIX"), 10) << "continuation RIFFs";

    Probe p = ProbeFile(path);
    ASSERT_EQ(0, p.status) << p.other;
    EXPECT_EQ(c.codecName, p["0.codec_name"]);
    EXPECT_EQ(std::to_string(frames), p["0.nb_frames"]);
    EXPECT_EQ(frames, p.extents[0].packets);
    // 150 blocks of 7056 bytes is 1,058,400 bytes, and at 176,400 bytes a second that is 6.0 s of
    // audio.
    EXPECT_NEAR(6.0, p.extents[1].end, 0.05);
    auto r = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + Quote(path));
    // Each key packet's flags field holds a K, so the count of Ks should match the key frames the
    // encoder delivered.
    EXPECT_EQ(keys, CountOf(r.out, "K"));
    EXPECT_TRUE(zorv_test::AviIsWhole(path, frames));
  }
}

// The disk fills (a file size limit, in a child process) in the middle of
// an H.264 recording: the writer reports it, and what it wrote decodes
// without an error, every chunk whole.
TEST(AviCompressed, FullDiskLeavesAFileThatDecodes) {
  TempDir dir;
  std::string path = dir.File("full.avi");
  const rlim_t limit = 400'000;
  pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
    auto encoder = VideoEncoder::Create(VideoCodec::kH264, 100, Rgb24(352, 288), kFrame25, nullptr);
    AviWriter w;
    if (!encoder || w.Open(path) || w.AddVideoStream(encoder->OutputHeader(), kFrame25, encoder->CodecData()) != 0 ||
        w.AddAudioStream(Pcm(2, 44100, 16)) != 1)
      ::_exit(100);
    w.SetMasterStream(1);
    std::vector<uint8_t> audio(44100 / 25 * 4, 0);
    std::vector<uint8_t> frame = Frame(352, 288, 0);
    frame.resize(frame.size() + VideoEncoder::kInputPadding);
    uint32_t seed = 7;
    int n = 0;
    auto deliver = [&](const platform::media::EncodedChunk& c) {
      w.WriteVideoFrame(c.data, c.size, n * kFrame25, c.keyframe);
    };
    // The loop ends after 250 frames or as soon as the writer holds an error.
    for (; n < 250 && w.Error() == 0; ++n) {
      // A linear congruential step writes its top byte into every 97th byte, so the frames stay
      // noisy and the encoded stream keeps growing.
      for (size_t i = 0; i < frame.size(); i += 97) frame[i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
      w.WriteAudio(audio.data(), audio.size());
      encoder->Encode(frame.data(), frame.size(), deliver);
      // The short sleep lets the writer fail while frames are still arriving, so the Error check
      // in the loop can end it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::_exit(w.Close());
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(EFBIG, WEXITSTATUS(status));
  EXPECT_LE(std::filesystem::file_size(path), limit);
  Probe p = ProbeFile(path);
  ASSERT_EQ(0, p.status) << p.other;
  // ffprobe should print nothing beyond the fields it was asked for.
  EXPECT_EQ("", p.other);
  EXPECT_EQ("h264", p["0.codec_name"]);
  int frames = std::atoi(p["0.nb_frames"].c_str());
  EXPECT_GE(frames, 5);
  EXPECT_EQ(frames, p.extents[0].packets);
  EXPECT_TRUE(zorv_test::AviIsWhole(path, frames));
}

}  // namespace
