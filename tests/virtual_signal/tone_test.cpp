// The virtual audio: clicks starting exactly on every whole second in every
// format, a steady tone between them, the same samples however the stream is
// cut into buffers; and the sync marks found again in an AVI that ffmpeg
// muxed from the virtual picture and tone.
#include "platform/devices/virtual/signal/picture.h"
#include "platform/devices/virtual/signal/sync_marks.h"
#include "platform/devices/virtual/signal/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace platform::devices::virtual_signal;

// Sample `i` of channel `c`, as a fraction of full scale.
double At(const ToneParams& p, const std::vector<uint8_t>& buf, size_t i, int c) {
  const size_t idx = i * size_t(p.channels) + size_t(c);
  if (p.bitsPerSample == 8) return (buf[idx] - 128) / 127.0;
  if (p.bitsPerSample == 24)
    return double(int32_t(uint32_t(buf[3 * idx]) << 8 | uint32_t(buf[3 * idx + 1]) << 16 | uint32_t(buf[3 * idx + 2]) << 24) >> 8) /
           8388607.0;
  return int16_t(buf[2 * idx] | (buf[2 * idx + 1] << 8)) / 32767.0;
}

std::vector<uint8_t> Render(const ToneParams& p, int64_t first, size_t frames, size_t chunk) {
  const size_t bytesPerFrame = size_t(p.channels) * size_t(p.bitsPerSample / 8);
  std::vector<uint8_t> buf(frames * bytesPerFrame, 0xCD);
  for (size_t done = 0; done < frames; done += chunk) {
    const size_t n = std::min(chunk, frames - done);
    EXPECT_TRUE(RenderTone(p, first + int64_t(done), buf.data() + done * bytesPerFrame, n));
  }
  return buf;
}

TEST(Tone, ClicksStartExactlyOnEverySecondInEveryFormat) {
  for (int rate : {8000, 11025, 22050, 44100, 48000}) {
    for (int bits : {8, 16}) {
      for (int channels : {1, 2}) {
        ToneParams p;
        p.sampleRate = rate, p.bitsPerSample = bits, p.channels = channels;
        const std::string fmt = std::to_string(rate) + "/" + std::to_string(bits) + "/" + std::to_string(channels);
        const size_t frames = size_t(rate) * 5 / 2;  // 2.5 s from sample 0
        const std::vector<uint8_t> whole = Render(p, 0, frames, frames);
        // Cut into odd-sized buffers, the samples are the same.
        EXPECT_EQ(Render(p, 0, frames, 997), whole) << fmt;
        const int64_t click = ClickSamples(p);
        EXPECT_EQ(click, rate / 100) << fmt;
        const double tol = bits == 8 ? 1.0 / 127 : 1.0 / 32767;
        for (int second = 0; second <= 2; ++second) {
          const size_t at = size_t(second) * size_t(rate);
          for (int c = 0; c < channels; ++c) {
            EXPECT_NEAR(At(p, whole, at, c), p.clickLevel, tol) << fmt << " second " << second;
            EXPECT_NEAR(std::fabs(At(p, whole, at + size_t(click) - 1, c)), p.clickLevel, tol) << fmt;
            EXPECT_LE(std::fabs(At(p, whole, at + size_t(click), c)), p.toneLevel + tol) << fmt;
            if (at > 0) {
              EXPECT_LE(std::fabs(At(p, whole, at - 1, c)), p.toneLevel + tol) << fmt;
            }
          }
        }
        // The click finder reads them back at the exact sample.
        std::vector<float> mono(frames);
        for (size_t i = 0; i < frames; ++i) mono[i] = float(At(p, whole, i, channels - 1));
        EXPECT_EQ(FindClicks(mono, rate), (std::vector<double>{0.0, 1.0, 2.0})) << fmt;
      }
    }
  }
}

TEST(Tone, SteadyToneBetweenClicks) {
  for (int bits : {16, 24}) {
  SCOPED_TRACE(bits);
  ToneParams p;
  p.sampleRate = 48000, p.channels = 1, p.bitsPerSample = bits;
  const std::vector<uint8_t> buf = Render(p, 48000 * 7, 48000, 48000);  // second 7
  // From the end of the click to the end of the second: 990 ms of 1 kHz.
  const size_t from = size_t(ClickSamples(p));
  int crossings = 0;
  double sq = 0;
  for (size_t i = from; i < 48000; ++i) {
    const double x = At(p, buf, i, 0);
    sq += x * x;
    if (i > from && (At(p, buf, i - 1, 0) < 0) != (x < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 2 * 990, 2);
  EXPECT_NEAR(std::sqrt(sq / double(48000 - from)), p.toneLevel / std::sqrt(2.0), 0.002);
  }
}

TEST(Tone, ClicksFollowTheSampleIndexNotTheBuffer) {
  // A stream that starts half a second in: its first click is half a second
  // into the buffer.
  ToneParams p;
  p.sampleRate = 22050, p.bitsPerSample = 8, p.channels = 1;
  const std::vector<uint8_t> buf = Render(p, 22050 / 2, 22050 * 2, 4096);
  std::vector<float> mono(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) mono[i] = float(At(p, buf, i, 0));
  const std::vector<double> clicks = FindClicks(mono, 22050);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_NEAR(clicks[0], 11025.0 / 22050, 1e-9);
  EXPECT_NEAR(clicks[1], 33075.0 / 22050, 1e-9);
}

// The table copies one rendered second: whatever the format, the start (also
// before 0) and the piece size, its bytes are the computed signal's.
TEST(Tone, TableGivesTheComputedSignalAcrossSecondBoundaries) {
  struct Case {
    int rate, bits, channels;
    int64_t first;
    size_t frames;
  } cases[] = {{44100, 16, 2, 0, 44100 * 2 + 7},   {22050, 8, 1, 22050 - 3, 9},    {11025, 8, 1, -5, 11025},
               {48000, 16, 1, 47999 * 5, 96001}, {8000, 16, 2, 123456789, 1}, {44100, 16, 2, 44099, 0},
               {48000, 24, 2, 47990, 48000}};
  for (const Case& c : cases) {
    ToneParams p;
    p.sampleRate = c.rate, p.bitsPerSample = c.bits, p.channels = c.channels;
    const size_t bytes = c.frames * size_t(c.channels * c.bits / 8);
    std::vector<uint8_t> computed(bytes + 1, 0xCD), copied(bytes + 1, 0xCD);
    ASSERT_TRUE(RenderTone(p, c.first, computed.data(), c.frames));
    ASSERT_TRUE(ToneTable(p).Render(c.first, copied.data(), c.frames));
    EXPECT_EQ(computed, copied) << c.rate << "/" << c.bits << "/" << c.channels << " from " << c.first;
  }
}

TEST(Tone, RefusesFormatsItCannotWrite) {
  struct Case {
    int rate, bits, channels;
  } cases[] = {{44100, 32, 2}, {44100, 16, 3}, {44100, 16, 0}, {0, 16, 2}, {-8000, 8, 1}};
  for (const Case& c : cases) {
    ToneParams p;
    p.sampleRate = c.rate, p.bitsPerSample = c.bits, p.channels = c.channels;
    std::vector<uint8_t> buf(64, 0xCD);
    EXPECT_FALSE(RenderTone(p, 0, buf.data(), 4)) << c.rate << "/" << c.bits << "/" << c.channels;
    EXPECT_FALSE(ToneTable(p).Render(0, buf.data(), 4)) << c.rate << "/" << c.bits << "/" << c.channels;
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xCD));
  }
}

TEST(SyncMarks, NoMarksInPlainSignals) {
  std::vector<float> tone(8000 * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * float(std::sin(i * 0.785));
  EXPECT_TRUE(FindClicks(tone, 8000).empty());
  EXPECT_TRUE(FindClicks(std::vector<float>(100, 0.0f), 8000).empty());
  std::vector<double> luma(100, 80.0);
  luma[40] = 85;  // a change of a few levels is not a flash
  EXPECT_TRUE(FindFlashes(luma, 25.0).empty());
}

TEST(SyncMarks, PairsEachFlashWithItsNearestClick) {
  const std::vector<double> clicks = {0.0, 1.0, 2.0, 3.0};
  const std::vector<double> flashes = {0.04, 1.04, 1.98, 5.0};
  const SyncReport r = PairMarks(clicks, flashes);
  ASSERT_EQ(r.offsets.size(), 3u);
  EXPECT_NEAR(r.offsets[0], 0.04, 1e-12);
  EXPECT_NEAR(r.offsets[2], -0.02, 1e-12);
  EXPECT_NEAR(r.meanOffset, 0.02, 1e-12);
  EXPECT_NEAR(r.maxAbsOffset, 0.04, 1e-12);
  EXPECT_EQ(r.unpairedFlashes, 1u);
}

// End to end through files nobody here writes or reads: the virtual picture
// and tone are muxed into an AVI by ffmpeg, and the sync tool (which decodes
// with ffmpeg) finds flashes and clicks together, or apart by the delay given
// to the sound.
class SyncThroughAvi : public ::testing::TestWithParam<int> {};

TEST_P(SyncThroughAvi, ToolMeasuresTheOffset) {
  const int audioLeadMs = GetParam();  // the sound runs this much ahead of the picture
  const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zorv_sync_" +
                          std::to_string(::getpid()) + "_" + std::to_string(audioLeadMs);
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const int w = 160, h = 120, seconds = 3;
  {
    FILE* v = std::fopen((dir + "/v.raw").c_str(), "wb");
    ASSERT_NE(v, nullptr);
    std::vector<uint8_t> pic(size_t(w) * 3 * h);
    for (int64_t n = 0; n < 25 * seconds; ++n) {
      PictureParams p;
      p.input = VideoInput::Composite;
      p.frameNumber = n;
      p.streamTime = FrameStartTime(n, 25);
      p.flash = FrameHasFlash(n, 25.0);
      RenderPicture(p, pic.data(), w, h, w * 3);
      for (int y = h - 1; y >= 0; --y) std::fwrite(&pic[size_t(y) * w * 3], 1, size_t(w) * 3, v);  // top-down
    }
    std::fclose(v);
    ToneParams t;
    t.sampleRate = 11025, t.bitsPerSample = 16, t.channels = 2;
    const int64_t lead = int64_t(t.sampleRate) * audioLeadMs / 1000;
    std::vector<uint8_t> pcm(size_t(t.sampleRate) * seconds * 4);
    ASSERT_TRUE(RenderTone(t, lead, pcm.data(), size_t(t.sampleRate) * seconds));
    FILE* a = std::fopen((dir + "/a.raw").c_str(), "wb");
    ASSERT_NE(a, nullptr);
    std::fwrite(pcm.data(), 1, pcm.size(), a);
    std::fclose(a);
  }
  const std::string mux = "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s 160x120 -r 25 -i " + dir +
                          "/v.raw -f s16le -ar 11025 -ac 2 -i " + dir + "/a.raw -c:v rawvideo -c:a pcm_s16le " + dir +
                          "/out.avi";
  ASSERT_EQ(std::system(mux.c_str()), 0) << "ffmpeg (a declared test dependency) could not mux";
  const char* bin = std::getenv("ZORV_BINARY_DIR");
  const std::string tool = std::string(bin ? bin : ".") + "/tests/zorv_sync_marks";
  FILE* out = popen((tool + " " + dir + "/out.avi").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<double> clicks, flashes;
  size_t paired = 0, unpaired = 99;
  double mean = 99, worst = 99;
  char line[256];
  while (std::fgets(line, sizeof line, out)) {
    double t;
    if (std::sscanf(line, "click %lf", &t) == 1) clicks.push_back(t);
    if (std::sscanf(line, "flash %lf", &t) == 1) flashes.push_back(t);
    std::sscanf(line, "offsets %zu mean %lf max %lf unpaired %zu", &paired, &mean, &worst, &unpaired);
  }
  EXPECT_EQ(pclose(out), 0);
  std::system(("rm -rf " + dir).c_str());
  EXPECT_EQ(flashes, (std::vector<double>{0.0, 1.0, 2.0}));
  ASSERT_GE(clicks.size(), 2u);
  const double lead = audioLeadMs / 1000.0;
  const double firstClick = audioLeadMs ? 1.0 - lead : 0.0;
  EXPECT_NEAR(clicks[0], firstClick, 1.0 / 11025);
  EXPECT_EQ(paired, audioLeadMs ? 2u : 3u);
  EXPECT_NEAR(mean, lead, 1.0 / 11025);
  EXPECT_EQ(unpaired, audioLeadMs ? 1u : 0u);  // the flash at 0 s has its click before the file
}

INSTANTIATE_TEST_SUITE_P(Leads, SyncThroughAvi, ::testing::Values(0, 120));

}  // namespace
