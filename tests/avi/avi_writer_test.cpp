// The AVI writer's files, judged by ffprobe and ffmpeg.
#include "platform/media/avi/avi_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "avi_test_util.h"
#include "ffprobe_judge.h"

using platform::media::AviWriter;
using namespace avi_test;
namespace fs = std::filesystem;

namespace {

struct Plan {
  const char* name;
  int width = 352, height = 288;
  REFERENCE_TIME frameDuration = 400000;  // 25 fps
  int frames = 125;
  int channels = 0, rate = 0, bits = 0;  // no audio when channels is 0
  double audioSeconds = 0;
  int master = -1;
  int dropEvery = 0;  // every n-th frame is not captured (0: none)
  uint64_t riffLimit = platform::media::avi::kDefaultRiffLimit;
  bool legacyIndex = true;
  size_t audioPiece = 0;  // bytes per WriteAudio; 0: a tenth of a second
};

int DroppedIn(const Plan& p) {
  int dropped = 0;
  for (int i = 0; p.dropEvery && i < p.frames; ++i) dropped += i % p.dropEvery == p.dropEvery / 2;
  return dropped;
}

void PrintTo(const Plan& p, std::ostream* os) { *os << p.name; }

// Writes the plan's frames and audio in time order, audio in 0.1 s blocks.
// Missed frames alternate between a gap in the start times and an explicit
// WriteDroppedFrame. Keeps the audio written in `audioWritten`.
void Record(AviWriter& w, const Plan& p, std::string& audioWritten) {
  WAVEFORMATEX wfx = Pcm(p.channels, p.rate, p.bits);
  std::vector<uint8_t> audio;
  uint64_t audioTotal = 0, audioDone = 0;
  if (p.channels) {
    audioTotal = uint64_t(std::llround(p.audioSeconds * wfx.nSamplesPerSec)) * wfx.nBlockAlign;
    audio.resize(p.audioPiece ? p.audioPiece : wfx.nAvgBytesPerSec / 10);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 13);
  }
  auto audioUntil = [&](double seconds) {
    uint64_t target = std::min<uint64_t>(audioTotal, uint64_t(seconds * wfx.nSamplesPerSec) * wfx.nBlockAlign);
    while (audioDone < target) {
      size_t n = size_t(std::min<uint64_t>(audio.size(), target - audioDone));
      ASSERT_TRUE(w.WriteAudio(audio.data(), n));
      audioWritten.append(reinterpret_cast<const char*>(audio.data()), n);
      audioDone += n;
    }
  };
  std::vector<uint8_t> frame = Frame(p.width, p.height, 0);
  int missed = 0;
  for (int i = 0; i < p.frames; ++i) {
    audioUntil(double(i) * double(p.frameDuration) / 1e7);
    if (p.dropEvery && i % p.dropEvery == p.dropEvery / 2) {
      if (missed++ % 2) {
        ASSERT_TRUE(w.WriteDroppedFrame());
      }
      continue;
    }
    Restamp(frame, p.width, p.height, i);
    ASSERT_TRUE(w.WriteVideoFrame(frame.data(), frame.size(), 1234 + REFERENCE_TIME(i) * p.frameDuration));
  }
  audioUntil(1e9);
}

int WriteFile(const std::string& path, const Plan& p, std::string& audioWritten) {
  AviWriter::Options options;
  options.riffLimit = p.riffLimit;
  options.waitWhenFull = true;
  AviWriter w(options);
  EXPECT_EQ(0, w.Open(path));
  EXPECT_EQ(0, w.AddVideoStream(Rgb24(p.width, p.height), p.frameDuration));
  if (p.channels) {
    EXPECT_EQ(1, w.AddAudioStream(Pcm(p.channels, p.rate, p.bits)));
  }
  w.SetMasterStream(p.master);
  w.SetOutputCompatibilityIndex(p.legacyIndex);
  Record(w, p, audioWritten);
  int err = w.Close();
  int droppedExpected = DroppedIn(p);
  EXPECT_EQ(uint64_t(p.frames - droppedExpected), w.FramesWritten());
  EXPECT_EQ(uint64_t(droppedExpected), w.FramesDropped());
  return err;
}

struct Expect {
  const char* rFrameRate;
  const char* audioCodec;  // nullptr: video only
  double videoSeconds;
};

class AviFiles : public ::testing::TestWithParam<std::pair<Plan, Expect>> {};

// Each plan is recorded, then ffprobe decodes the file: formats, rates,
// frame counts and durations as captured.
TEST_P(AviFiles, ReadBackByFfprobe) {
  const auto& [plan, expect] = GetParam();
  TempDir dir;
  std::string path = dir.File("capture.avi");
  std::string audioWritten;
  ASSERT_EQ(0, WriteFile(path, plan, audioWritten));

  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  EXPECT_EQ("", f.other) << "ffprobe complained";
  EXPECT_EQ("video", f["0.codec_type"]);
  EXPECT_EQ("rawvideo", f["0.codec_name"]);
  EXPECT_EQ("bgr24", f["0.pix_fmt"]);
  EXPECT_EQ(std::to_string(plan.width), f["0.width"]);
  EXPECT_EQ(std::to_string(plan.height), f["0.height"]);
  EXPECT_EQ(expect.rFrameRate, f["0.r_frame_rate"]);
  // The header counts every frame time, dropped ones too; a reader decodes
  // the frames that were captured.
  EXPECT_EQ(std::to_string(plan.frames), f["0.nb_frames"]);
  EXPECT_EQ(plan.frames - DroppedIn(plan), f.extents[0].packets);
  EXPECT_NEAR(expect.videoSeconds, Num(f, "0.duration"), 0.1);
  EXPECT_NEAR(std::max(expect.videoSeconds, plan.audioSeconds), Num(f, "format.duration"), 0.1);
  if (expect.audioCodec) {
    EXPECT_EQ("audio", f["1.codec_type"]);
    EXPECT_EQ(expect.audioCodec, f["1.codec_name"]);
    EXPECT_EQ(std::to_string(plan.rate), f["1.sample_rate"]);
    EXPECT_EQ(std::to_string(plan.channels), f["1.channels"]);
    EXPECT_EQ(std::to_string(std::llround(plan.audioSeconds * plan.rate)), f["1.nb_frames"]);  // samples
    std::string decoded = DecodeAudio(path, expect.audioCodec);
    EXPECT_EQ(audioWritten.size(), decoded.size());
    EXPECT_TRUE(decoded == audioWritten) << "the audio decodes to other samples";
  } else {
    EXPECT_EQ(0u, f.fields.count("1.codec_type"));
  }

  // A full read: the last packets end where the header says.
  EXPECT_NEAR(expect.videoSeconds, f.extents[0].end, 0.1);
  if (expect.audioCodec) {
    EXPECT_NEAR(plan.audioSeconds, f.extents[1].end, 0.1);
  }

  // Frame 7 as a player shows it: bottom-up rows, row padding dropped.
  if (!plan.dropEvery) {
    std::string frames = DecodeFrames(path, 8);
    size_t row = size_t(plan.width) * 3, frameBytes = row * size_t(plan.height);
    ASSERT_EQ(8 * frameBytes, frames.size());
    std::vector<uint8_t> stored = Frame(plan.width, plan.height, 7);
    int stride = DibStride(plan.width, 24);
    std::string shown;
    for (int y = 0; y < plan.height; ++y)
      shown.append(reinterpret_cast<const char*>(&stored[size_t(plan.height - 1 - y) * size_t(stride)]), row);
    EXPECT_TRUE(frames.compare(7 * frameBytes, frameBytes, shown) == 0) << "frame 7 differs";
  }
}

const std::pair<Plan, Expect> kFiles[] = {
    {{.name = "Cd", .channels = 2, .rate = 44100, .bits = 16, .audioSeconds = 5, .master = 1},
     {"25/1", "pcm_s16le", 5.0}},
    {{.name = "RadioU8Mono", .channels = 1, .rate = 22050, .bits = 8, .audioSeconds = 5, .master = 1},
     {"25/1", "pcm_u8", 5.0}},
    {{.name = "TelephoneU8Mono", .channels = 1, .rate = 11025, .bits = 8, .audioSeconds = 5, .master = 1},
     {"25/1", "pcm_u8", 5.0}},
    {{.name = "VideoOnly"}, {"25/1", nullptr, 5.0}},
    {{.name = "Ntsc", .width = 320, .height = 240, .frameDuration = 333667, .frames = 150},
     {"30000/1001", nullptr, 5.005}},
    {{.name = "NtscWithAudioNoMaster", .width = 320, .height = 240, .frameDuration = 333667, .frames = 150,
      .channels = 2, .rate = 44100, .bits = 16, .audioSeconds = 5.005},
     {"30000/1001", "pcm_s16le", 5.005}},
    // The audio clock ran 2% slow against the frame times: as master it
    // stretches the video to its own length.
    {{.name = "AudioMasterSetsVideoRate", .channels = 2, .rate = 44100, .bits = 16, .audioSeconds = 5.1,
      .master = 1},
     {"1250/51", "pcm_s16le", 5.1}},
    {{.name = "DroppedFramesKeepTheTimeline", .channels = 2, .rate = 44100, .bits = 16, .audioSeconds = 5,
      .master = 1, .dropEvery = 5},
     {"25/1", "pcm_s16le", 5.0}},
    // Rows of 174 pixels need padding to 4 bytes.
    {{.name = "PaddedRows", .width = 174, .height = 144}, {"25/1", nullptr, 5.0}},
    // Small RIFFs: the file continues in many AVIX RIFFs.
    {{.name = "ManyAvixRiffs", .channels = 2, .rate = 44100, .bits = 16, .audioSeconds = 5, .master = 1,
      .riffLimit = 3'000'000},
     {"25/1", "pcm_s16le", 5.0}},
    // Pieces that split sample blocks: chunks still hold whole blocks.
    {{.name = "AudioInPiecesSplittingBlocks", .channels = 2, .rate = 44100, .bits = 16, .audioSeconds = 5,
      .master = 1, .audioPiece = 1001},
     {"25/1", "pcm_s16le", 5.0}},
    {{.name = "NoLegacyIndex", .channels = 1, .rate = 22050, .bits = 8, .audioSeconds = 5, .master = 1,
      .legacyIndex = false},
     {"25/1", "pcm_u8", 5.0}},
};
// Frame durations as capture devices give them (100 ns, rounded or cut)
// and the rate the header gets.
TEST(AviRates, FrameDurationsBecomeExactRates) {
  using platform::media::avi::VideoRateFor;
  struct Case {
    REFERENCE_TIME duration;
    uint32_t rate, scale;
  } cases[] = {
      {400000, 25, 1},        {333333, 30, 1},       {333334, 30, 1},      {333667, 30000, 1001},
      {333666, 30000, 1001},  {417083, 24000, 1001}, {166833, 60000, 1001}, {800000, 25, 2},
      {666667, 15, 1},        {1000000, 10, 1},      {1234567, 10000000, 1234567},
  };
  for (const Case& c : cases) {
    auto r = VideoRateFor(c.duration);
    EXPECT_EQ(c.rate, r.rate) << c.duration;
    EXPECT_EQ(c.scale, r.scale) << c.duration;
  }
}

// The video properties header: what ffprobe makes of the picture's shape,
// and the standard and fields as the chunk holds them.
TEST(AviVideoProperties, ShapeStandardAndFields) {
  struct Case {
    const char* name;
    int width, height;
    REFERENCE_TIME duration;
    bool withFields;
    VideoFieldInfo fields;
    const char* sar;  // as ffprobe prints it
    std::vector<uint32_t> head;  // format token, standard, refresh, H total, V total, aspect, width, height, fields
    std::vector<uint32_t> startLines;  // per field descriptor, in the order taken
  } cases[] = {
      {"PAL, top field first", 704, 576, 400000, true,
       {0, AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First, 4, 3, 0x10}, "12:11",
       {2, 1, 50, 864, 625, 0x00040003, 704, 576, 2}, {0, 1}},
      {"NTSC, bottom field first", 704, 480, 333667, true, {0, AMINTERLACE_IsInterlaced, 4, 3, 0x1}, "10:11",
       {4, 2, 60, 858, 525, 0x00040003, 704, 480, 2}, {1, 0}},
      {"SECAM half height", 352, 288, 400000, true, {0, 0, 4, 3, 0x1000}, "12:11",
       {0, 3, 50, 352, 625, 0x00040003, 352, 288, 1}, {0}},
      {"one field a sample is not woven", 352, 288, 400000, true,
       {0, AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample, 4, 3, 0x10}, "12:11",
       {0, 1, 50, 352, 625, 0x00040003, 352, 288, 1}, {0}},
      {"no field information", 352, 288, 400000, false, {}, "", {}, {}},
  };
  fs::path dir = fs::temp_directory_path() / ("avi-vprp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir / "f.avi").string();
    AviWriter w;
    ASSERT_EQ(w.Open(file), 0);
    ASSERT_EQ(w.AddVideoStream(Rgb24(c.width, c.height), c.duration), 0);
    if (c.withFields) w.SetVideoFields(c.fields);
    std::vector<uint8_t> frame = Frame(c.width, c.height, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteVideoFrame(frame.data(), frame.size(), i * c.duration));
    ASSERT_EQ(w.Close(), 0);

    CommandResult shape = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                     "stream=sample_aspect_ratio,display_aspect_ratio -of csv=p=0 " +
                                     Quote(file));
    ASSERT_EQ(shape.status, 0);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find("vprp");
    if (!c.withFields) {
      EXPECT_EQ(at, std::string::npos);
      EXPECT_EQ(shape.out.find("4:3"), std::string::npos) << shape.out;
      continue;
    }
    EXPECT_EQ(shape.out, std::string(c.sar) + ",4:3\n");
    ASSERT_NE(at, std::string::npos);
    auto u32 = [&](size_t pos) {
      uint32_t v = 0;
      std::memcpy(&v, bytes.data() + pos, 4);
      return v;
    };
    const size_t body = at + 8;
    ASSERT_EQ(u32(at + 4), 9 * 4 + c.startLines.size() * 32) << "chunk size";
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(u32(body + 4 * i), c.head[i]) << "field " << i;
    for (size_t f = 0; f < c.startLines.size(); ++f) {
      const size_t desc = body + 36 + 32 * f;
      EXPECT_EQ(u32(desc), uint32_t(c.height) / c.startLines.size()) << "field height";
      EXPECT_EQ(u32(desc + 4), uint32_t(c.width));
      EXPECT_EQ(u32(desc + 28), c.startLines[f]) << "start line of field " << f;
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Plans, AviFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.first.name); });

}  // namespace
