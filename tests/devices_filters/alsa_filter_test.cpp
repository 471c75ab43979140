// The ALSA capture filter through a graph: an ALSA `file` PCM's samples come
// out of the "Capture" pin exactly, in each format of the quality table,
// timed by the sample count. A temporary HOME with its own .asoundrc keeps
// the machine's sound set-up out of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "platform/devices/alsa/alsa_capture.h"
#include "platform/devices/filters/device_filters.h"
#include "platform/media/base.h"
#include "tests/support/temp_dir.h"

using namespace platform::media;
using platform::devices::PcmFormat;

namespace {

// Path of the temporary HOME. The environment sets it once, and WriteSamples uses it to find each
// PCM's input file.
std::string g_home;

// A global gtest environment. Its SetUp runs before every test, so device enumeration only ever
// sees the PCMs that this .asoundrc defines and that devices.conf lists.
class AlsaHome : public ::testing::Environment {
 public:
  void SetUp() override {
    m_home = std::make_unique<zorv_test::TempDir>("zorv-alsaf");
    g_home = m_home->Path().string();
    setenv("HOME", g_home.c_str(), 1);
    // With ALSA_CONFIG_PATH unset, ALSA falls back to its default configuration, which reads
    // ~/.asoundrc from the HOME set just above.
    unsetenv("ALSA_CONFIG_PATH");
    setenv("ZORV_DEVICES_CONF", (g_home + "/devices.conf").c_str(), 1);
    std::ofstream rc(g_home + "/.asoundrc");
    // "default" is bound to card 31, which has nothing behind it, so the first test expects it to
    // be absent from the list.
    rc << "pcm.!default { type hw card 31 }\n";
    // Each name becomes an ALSA file PCM. Playback goes to the null slave and /dev/null, and
    // capture reads raw bytes from <name>.raw in the temporary home.
    for (const char* name : {"s16stereo", "u8mono22", "u8mono11"}) {
      rc << "pcm." << name << " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
         << "  infile \"" << g_home << "/" << name << ".raw\"\n  format \"raw\"\n}\n";
      std::ofstream(g_home + "/" + name + ".raw");  // the PCM opens only with its file there
    }
    // The first test expects the audio devices in exactly this order, with "virtual" after them.
    std::ofstream(g_home + "/devices.conf") << "[audio]\npcm = s16stereo\npcm = u8mono22\npcm = u8mono11\n";
  }
  // Dropping the TempDir at the end of the run removes the home together with its .asoundrc and
  // .raw files.
  void TearDown() override { m_home.reset(); }

 private:
  std::unique_ptr<zorv_test::TempDir> m_home;
};
// Registering during static initialisation hands the environment to gtest, which calls SetUp
// before the first test runs.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaHome);

// Fills the buffer with the low byte of each mt19937 draw and writes it over the PCM's raw file in
// binary. It returns the same bytes so the caller can compare them with what the sink receives. A
// given seed always gives the same content.
std::vector<uint8_t> WriteSamples(const std::string& name, size_t bytes, unsigned seed) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::ofstream(g_home + "/" + name + ".raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// Takes PCM and keeps every byte with the samples' times.
class PcmSink : public BaseFilter {
 public:
  // The sink has one input pin, "In", and GUID_NULL as its class id.
  PcmSink() : BaseFilter(GUID_NULL) { AddPin(std::make_unique<In>(this)); }
  // This runs on the streaming thread, so every shared field below is touched only while holding
  // m.
  HRESULT OnReceive(InputPin* pin, IMediaSample* s) override {
    const WAVEFORMATEX* w = pin->ConnectionType().Wave();
    BYTE* p = nullptr;
    s->GetPointer(&p);
    const LONG n = s->GetActualDataLength();
    REFERENCE_TIME t0 = -1, t1 = -1;
    LONGLONG m0 = -1, m1 = -1;
    s->GetTime(&t0, &t1);
    s->GetMediaTime(&m0, &m1);
    std::lock_guard lock(m);
    // The first frame number is the count of frames already received. For example, with 16-bit
    // stereo (block align 4), 4096 bytes so far give first = 1024.
    const int64_t first = static_cast<int64_t>(bytes.size() / w->nBlockAlign);
    // Integer division, so a trailing partial block is not counted as a frame.
    const int64_t frames = n / w->nBlockAlign;
    // Numbered by the count; timed by when they were taken, each block as
    // long as its samples last.
    timesOk = timesOk && m0 == first && m1 == first + frames &&
              t1 - t0 == frames * kUnitsPerSecond / w->nSamplesPerSec;
    // Bytes are appended only after the time check, so first always reflects the earlier
    // deliveries.
    bytes.insert(bytes.end(), p, p + n);
    // Wakes the test thread, which is waiting for enough bytes in
    // DeliversExactlyTheFilesSamplesNumberedByTheirCount.
    cv.notify_all();
    return S_OK;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  bool timesOk = true;

 private:
  struct In : InputPin {
    explicit In(PcmSink* f) : InputPin(f, PINDIR_INPUT, u"In") {}
    // The pin accepts any type that carries a wave format, so the capture pin's set format is what
    // decides the connection.
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.Wave() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
};

// Finds the audio device whose path equals the PCM name and creates its filter. If the name is not
// listed, it records a failure and returns an empty pointer, which callers then stop on with
// ASSERT_TRUE.
ComPtr<IBaseFilter> AudioDevice(const std::string& pcm) {
  for (auto& d : EnumerateDevices(CLSID_AudioInputDeviceCategory)) {
    if (d.path != pcm) continue;
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(d.create(f.Put()), S_OK);
    return f;
  }
  ADD_FAILURE() << pcm << " not listed";
  return {};
}

}  // namespace

TEST(AlsaCaptureFilter, ListedBeforeTheVirtualInputAndOffersTheQualityFormatsInAFixedOrder) {
  auto audio = EnumerateDevices(CLSID_AudioInputDeviceCategory);
  std::vector<std::string> paths;
  // The device path is compared rather than the friendly name, because the path is the ALSA PCM
  // name from .asoundrc.
  for (auto& d : audio) paths.push_back(d.path);
  // "default" has no card behind it here, so it is left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"s16stereo", "u8mono22", "u8mono11", "virtual"}));

  auto filter = AudioDevice("u8mono11");
  ASSERT_TRUE(filter);
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(u"Capture", pin.Put()), S_OK);
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(pin->QueryInterface(IidOf<IAMStreamConfig>(), cfg.PutVoid()), S_OK);
  int count = 0, size = 0;
  ASSERT_EQ(cfg->GetNumberOfCapabilities(&count, &size), S_OK);
  std::vector<PcmFormat> offered;
  for (int i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(cfg->GetStreamCaps(i, &mt, nullptr), S_OK);
    MediaType t(*mt);
    DeleteMediaType(mt);
    ASSERT_TRUE(t.Wave());
    EXPECT_EQ(t.Wave()->wFormatTag, WAVE_FORMAT_PCM);
    // For PCM, the average rate must be the sample rate times the block align. For example, 22050
    // Hz 8-bit mono gives 22050 bytes a second.
    EXPECT_EQ(t.Wave()->nAvgBytesPerSec, t.Wave()->nSamplesPerSec * t.Wave()->nBlockAlign);
    offered.push_back({static_cast<int>(t.Wave()->nSamplesPerSec), t.Wave()->wBitsPerSample, t.Wave()->nChannels});
  }
  // The same list, in the same order, on every device and every call.
  EXPECT_EQ(offered, platform::devices::AlsaCapture::Formats());
  // Each of the three PCMs' own formats must be among the offered ones.
  for (PcmFormat q : {PcmFormat{44100, 16, 2}, PcmFormat{22050, 8, 1}, PcmFormat{11025, 8, 1}})
    EXPECT_NE(std::find(offered.begin(), offered.end(), q), offered.end()) << q.rate << "/" << q.bits;
}

TEST(AlsaCaptureFilter, DeliversExactlyTheFilesSamplesNumberedByTheirCount) {
  struct Case {
    const char* pcm;
    PcmFormat format;
  } cases[] = {{"s16stereo", {44100, 16, 2}}, {"u8mono22", {22050, 8, 1}}, {"u8mono11", {11025, 8, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcm);
    // About 0.6 s of frames plus 5. The multiplication comes before the division to stay exact in
    // integers, e.g. 11025 * 6 / 10 + 5 = 6620 frames, or 26465 frames (105860 bytes) for 44100 Hz
    // stereo.
    const size_t frames = static_cast<size_t>(c.format.rate) * 6 / 10 + 5;
    // The frame count doubles as the seed, so each case writes different bytes.
    const auto expected = WriteSamples(c.pcm, frames * c.format.BlockAlign(), static_cast<unsigned>(frames));

    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IidOf<IGraphBuilder>(), graph.PutVoid()),
              S_OK);
    auto filter = AudioDevice(c.pcm);
    ASSERT_TRUE(filter);
    auto sink = ComPtr<PcmSink>::Adopt(new PcmSink);
    ASSERT_EQ(graph->AddFilter(filter.Get(), nullptr), S_OK);
    ASSERT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
    ComPtr<IPin> out, in;
    ASSERT_EQ(filter->FindPin(u"Capture", out.Put()), S_OK);
    ASSERT_EQ(sink->FindPin(u"In", in.Put()), S_OK);
    // As the recording graph does: the quality's type, set, then connected.
    ComPtr<IAMStreamConfig> cfg;
    ASSERT_EQ(out->QueryInterface(IidOf<IAMStreamConfig>(), cfg.PutVoid()), S_OK);
    MediaType want = MediaType::Audio(c.format.channels, c.format.rate, c.format.bits);
    // SetFormat comes before Connect so the connection uses this format. The checks after the
    // connection confirm it did.
    ASSERT_EQ(cfg->SetFormat(want.Ptr()), S_OK);
    ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(out->ConnectionMediaType(&connected), S_OK);
    MediaType got(connected);
    // FreeMediaType releases only the format block of this stack struct, whereas DeleteMediaType
    // in the first test also frees the heap struct itself.
    FreeMediaType(connected);
    ASSERT_TRUE(got.Wave());
    EXPECT_EQ(got.Wave()->nSamplesPerSec, static_cast<uint32_t>(c.format.rate));
    EXPECT_EQ(got.Wave()->nChannels, c.format.channels);
    EXPECT_EQ(got.Wave()->wBitsPerSample, c.format.bits);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IidOf<IMediaControl>(), control.PutVoid()), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    {
      std::unique_lock lock(sink->m);
      // The predicate form returns false on the 20-second timeout, so a stalled stream fails the
      // case instead of blocking.
      ASSERT_TRUE(sink->cv.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return sink->bytes.size() >= expected.size(); }));
    }
    ASSERT_EQ(control->Stop(), S_OK);
    std::lock_guard lock(sink->m);
    // More bytes than the file holds may arrive, so only the prefix is compared. This check keeps
    // std::equal from reading past the received data.
    ASSERT_GE(sink->bytes.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink->bytes.begin())) << "samples differ from the file";
    EXPECT_TRUE(sink->timesOk) << "sample numbers do not follow the count";
  }
}

TEST(AlsaCaptureFilter, ADeviceThatCannotOpenFailsTheRunInsteadOfHanging) {
  // A PCM name that .asoundrc does not define. Creating its filter must fail and leave the pointer
  // empty.
  platform::devices::AudioDeviceEntry gone{"no_such_pcm", "gone"};
  ComPtr<IBaseFilter> f;
  EXPECT_TRUE(FAILED(platform::devices::filters::CreateAlsaAudio(gone, f.Put())));
  EXPECT_FALSE(f);
}
