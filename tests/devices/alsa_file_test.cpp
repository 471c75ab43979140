// ALSA capture from a `file` PCM: the samples that arrive are exactly the
// file's, in every format of the quality table, on the capture's own clock.
// A temporary HOME with its own .asoundrc keeps the machine's sound set-up
// out of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "platform/devices/alsa/alsa_capture.h"
#include "platform/devices/v4l2/device_config.h"
#include "tests/support/temp_dir.h"

using namespace platform::devices;

namespace {

// Path of the temporary home that AlsaHome::SetUp creates before any test runs; WriteSamples
// writes the .raw files there that the .asoundrc's file PCMs read.
std::string g_home;

// Registered as a global environment, so SetUp runs once before every test in the binary and
// TearDown once after them all. This puts HOME, the .asoundrc and devices.conf in place before
// ALSA first reads its configuration.
class AlsaHome : public ::testing::Environment {
 public:
  void SetUp() override {
    m_home = std::make_unique<zorv_test::TempDir>("zorv-alsa");
    g_home = m_home->Path().string();
    // ALSA reads ~/.asoundrc once, at its first use in the process: this
    // runs before any test touches ALSA.
    setenv("HOME", g_home.c_str(), 1);
    unsetenv("ALSA_CONFIG_PATH");
    // Points the device layer's configuration at the temporary home. Its [audio] section names
    // s16stereo and u8mono22 but not u8mono11, which is what the Enumerate test checks.
    setenv("ZORV_DEVICES_CONF", (g_home + "/devices.conf").c_str(), 1);
    std::ofstream rc(g_home + "/.asoundrc");
    // Each PCM uses ALSA's file plugin: playback goes to the null PCM and /dev/null, and capture
    // reads <name>.raw from the temporary home. With format raw the file has no header, so its
    // bytes are the samples themselves.
    for (const char* name : {"s16stereo", "u8mono22", "u8mono11"}) {
      rc << "pcm." << name << " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
         << "  infile \"" << g_home << "/" << name << ".raw\"\n  format \"raw\"\n}\n";
    }
    std::ofstream(g_home + "/devices.conf") << "[audio]\npcm = s16stereo\npcm = u8mono22\n";
  }
  void TearDown() override { m_home.reset(); }

 private:
  std::unique_ptr<zorv_test::TempDir> m_home;
};
// Held only so the registration runs during static initialisation; gtest takes ownership of the
// environment object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaHome);

// Fills `bytes` bytes from a generator seeded with `seed`, so each case gets reproducible content.
// It rewrites the named PCM's input file and returns the same bytes for comparison.
std::vector<uint8_t> WriteSamples(const std::string& name, size_t bytes, unsigned seed) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::ofstream(g_home + "/" + name + ".raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

}  // namespace

TEST(AlsaFileCapture, DeliversExactlyTheFileOnItsOwnClock) {
  struct Case {
    const char* pcm;
    PcmFormat format;  // the quality table's three formats
  } cases[] = {
      {"s16stereo", {44100, 16, 2}},
      {"u8mono22", {22050, 8, 1}},
      {"u8mono11", {11025, 8, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcm);
    // 0.7 s of samples: not a whole number of periods.
    const size_t frames = static_cast<size_t>(c.format.rate) * 7 / 10 + 3;
    // The frame count also serves as the seed, so each case's file differs. For example, 44100 * 7
    // / 10 + 3 gives 30873 frames (123492 bytes at 4 bytes a frame), and 11025 gives 7720 frames.
    const auto expected = WriteSamples(c.pcm, frames * c.format.BlockAlign(), static_cast<unsigned>(frames));

    AlsaCapture cap;
    ASSERT_TRUE(cap.Open(c.pcm, c.format, 20)) << cap.LastError();
    EXPECT_EQ(cap.Format(), c.format);
    ASSERT_GT(cap.PeriodFrames(), 0u);

    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> got;
    uint64_t nextFrame = 0;
    bool clockOk = true;
    // Runs on the capture's thread. Each block must start at the running frame total, hold frames
    // × BlockAlign bytes, and carry firstFrame converted to 100 ns units. For example, firstFrame
    // 22050 at 22050 Hz gives 10000000. Once any block fails, clockOk stays false.
    ASSERT_TRUE(cap.Start([&](const AudioBlock& b) {
      std::lock_guard lock(m);
      clockOk = clockOk && b.firstFrame == nextFrame && b.bytes == b.frames * c.format.BlockAlign() &&
                b.timestamp100ns == static_cast<int64_t>(b.firstFrame * 10000000 / c.format.rate);
      nextFrame += b.frames;
      got.insert(got.end(), b.data, b.data + b.bytes);
      cv.notify_all();
    }));
    {
      std::unique_lock lock(m);
      // Waits for four frames past the file's length, so every byte of the file has arrived. Only
      // the first expected.size() bytes are compared.
      cv.wait(lock, [&] { return got.size() >= expected.size() + 4 * c.format.BlockAlign(); });
    }
    cap.Stop();
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << "samples differ from the file";
    EXPECT_TRUE(clockOk) << "blocks are not contiguous on the sample clock";
    // The capture's own count covers every delivered frame, including those past the file's end.
    EXPECT_EQ(cap.Stats().frames * c.format.BlockAlign(), got.size());
    EXPECT_EQ(cap.Stats().overruns, 0u);
  }
}

// Three Start/Stop rounds on one open device. Each round waits for 4000 delivered frames, then
// requires that no callback runs in the 20 ms after Stop returns.
TEST(AlsaFileCapture, StopsCleanlyAndRestarts) {
  const PcmFormat f{22050, 8, 1};
  WriteSamples("u8mono22", 22050, 3);
  AlsaCapture cap;
  ASSERT_TRUE(cap.Open("u8mono22", f));
  for (int round = 0; round < 3; ++round) {
    // Atomic because the callback adds to it on the capture thread while this thread polls and
    // reads it.
    std::atomic<uint64_t> frames{0};
    ASSERT_TRUE(cap.Start([&](const AudioBlock& b) { frames += b.frames; })) << cap.LastError();
    EXPECT_FALSE(cap.Start({})) << "a second Start while capturing";
    while (frames < 4000) std::this_thread::yield();
    cap.Stop();
    const uint64_t after = frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(frames.load(), after) << "blocks after Stop";
  }
  cap.Close();
  EXPECT_FALSE(cap.IsOpen());
  EXPECT_FALSE(cap.Start({}));
  EXPECT_EQ(cap.LastError(), "the audio device is not open");
}

// rfind(prefix, 0) == 0 is a starts-with test; the system's reason follows the prefix. A 32-bit
// format is refused with a fixed message and leaves the device closed.
TEST(AlsaFileCapture, RefusesWhatItCannotCapture) {
  AlsaCapture cap;
  EXPECT_FALSE(cap.Open("no_such_pcm", {44100, 16, 2}));
  EXPECT_EQ(cap.LastError().rfind("snd_pcm_open on no_such_pcm: ", 0), 0u) << cap.LastError();
  EXPECT_FALSE(cap.Open("s16stereo", {44100, 32, 2}));
  EXPECT_EQ(cap.LastError(), "only 8-, 16- and 24-bit PCM is captured, not 32");
  EXPECT_FALSE(cap.IsOpen());
}

TEST(AlsaDevices, ListsDefaultFirstThenConfiguredPcmsAndFixedFormats) {
  // With no argument, the configuration comes from ZORV_DEVICES_CONF, set by AlsaHome, so its two
  // pcm lines end the list in file order.
  auto devices = AlsaCapture::Enumerate();
  ASSERT_GE(devices.size(), 3u);
  EXPECT_EQ(devices[0].pcm, "default");
  EXPECT_EQ(devices[devices.size() - 2].pcm, "s16stereo");
  EXPECT_EQ(devices[devices.size() - 1].pcm, "u8mono22");

  // A configuration the caller already read: its default right after
  // "default", its extra PCMs last, each listed once.
  const DeviceConfig given = DeviceConfig::Parse("[audio]\ndefault = u8mono22\npcm = s16stereo\npcm = u8mono22\n");
  // u8mono22 is both the default and an extra PCM. It appears right after "default" and nowhere
  // else, leaving s16stereo last.
  ASSERT_TRUE(given.warnings.empty());
  auto listed = AlsaCapture::Enumerate(given);
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(listed[0].pcm, "default");
  EXPECT_EQ(listed[1].pcm, "u8mono22");
  EXPECT_EQ(listed.back().pcm, "s16stereo");
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const auto& e) { return e.pcm == "u8mono22"; }), 1);

  const auto& formats = AlsaCapture::Formats();
  for (PcmFormat q : {PcmFormat{44100, 16, 2}, PcmFormat{22050, 8, 1}, PcmFormat{11025, 8, 1}}) {
    EXPECT_NE(std::find(formats.begin(), formats.end(), q), formats.end()) << q.rate;
  }
  EXPECT_EQ(formats.front(), (PcmFormat{44100, 16, 2}));
  // The file PCM passes any interleaved format through: all are offered, in order.
  std::string error;
  // The file PCM accepts every table format, so the whole table comes back in order. An unknown
  // PCM yields an empty list and the snd_pcm_open error.
  EXPECT_EQ(AlsaCapture::SupportedFormats("s16stereo", &error), formats) << error;
  EXPECT_TRUE(AlsaCapture::SupportedFormats("no_such_pcm", &error).empty());
  EXPECT_EQ(error.rfind("snd_pcm_open on no_such_pcm: ", 0), 0u);
}
