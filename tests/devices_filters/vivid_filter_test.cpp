// The V4L2 capture filter in a graph on vivid (inside the VM, tests/vm):
// frames timed by the driver's clock, sequence gaps as dropped frames and
// media-time gaps, caption pairs on the "VBI" pin, the tuner's AutoTune, and
// a fatal driver error ending the stream with EC_ERRORABORT.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/devices/filters/device_filters.h"
#include "platform/devices/v4l2/analog.h"
#include "platform/devices/v4l2/v4l2_device.h"
#include "platform/media/base.h"
#include "../support/big_allocations.h"
#include "support/xvfb.h"

using namespace platform::media;
namespace dev = platform::devices;
using namespace std::chrono_literals;

namespace {

// Keeps what arrives: times, media times, bytes of caption pairs.
class Sink : public BaseFilter {
 public:
  explicit Sink(bool captions) : BaseFilter(GUID_NULL), m_captions(captions) { AddPin(std::make_unique<In>(this)); }
  HRESULT OnReceive(InputPin*, IMediaSample* s) override {
    REFERENCE_TIME t0 = -1, t1 = -1;
    LONGLONG m0 = -1, m1 = -1;
    s->GetTime(&t0, &t1);
    s->GetMediaTime(&m0, &m1);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::lock_guard lock(m);
    starts.push_back(t0);
    numbers.push_back(m0);
    // Caption samples: field 1's pair, then field 2's when the card sends it.
    if (m_captions && s->GetActualDataLength() >= 2) {
      bytes.push_back(p[0]);
      bytes.push_back(p[1]);
      if (s->GetActualDataLength() >= 4) ++field2Pairs;
    }
    cv.notify_all();
    return S_OK;
  }
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, pred);
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<REFERENCE_TIME> starts;
  std::vector<LONGLONG> numbers;
  std::vector<uint8_t> bytes;
  int field2Pairs = 0;

 private:
  struct In : InputPin {
    In(Sink* f) : InputPin(f, PINDIR_INPUT, u"In"), sink(f) {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      if (sink->m_captions) return mt.Get().majortype == MEDIATYPE_AUXLine21Data ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
      return mt.Get().subtype == MEDIASUBTYPE_RGB24 && mt.Video() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    Sink* sink;
  };
  bool m_captions;
};

// Takes one RGB layout and keeps the last frame's bytes and every frame's
// number.
class FrameKeeper : public BaseFilter {
 public:
  explicit FrameKeeper(GUID subtype) : BaseFilter(GUID_NULL), m_subtype(subtype) { AddPin(std::make_unique<In>(this)); }
  HRESULT OnReceive(InputPin*, IMediaSample* s) override {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    LONGLONG m0 = -1, m1 = -1;
    s->GetMediaTime(&m0, &m1);
    std::lock_guard lock(m);
    last.assign(p, p + s->GetActualDataLength());
    numbers.push_back(m0);
    ++count;
    cv.notify_all();
    return S_OK;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> last;
  std::vector<LONGLONG> numbers;
  int count = 0;

 private:
  struct In : InputPin {
    In(FrameKeeper* f) : InputPin(f, PINDIR_INPUT, u"In"), keeper(f) {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt.Get().subtype == keeper->m_subtype && mt.Video() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    FrameKeeper* keeper;
  };
  GUID m_subtype;
};

// Pixels (R, G, B) of vivid's 75% yellow and blue bars, in any layout's precision.
template <class Pixel>
void ExpectYellowAndBlue(const Pixel& yellow, const Pixel& blue) {
  EXPECT_GT(yellow[0], 150);
  EXPECT_GT(yellow[1], 150);
  EXPECT_LT(yellow[2], 80);
  EXPECT_LT(blue[0], 80);
  EXPECT_LT(blue[1], 80);
  EXPECT_GT(blue[2], 150);
}

class VividGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
      if (e.description.driver == "vivid") entry = e;
    ASSERT_FALSE(entry.path.empty()) << "no vivid device: is this running inside the VM (tests/vm)?";
    ASSERT_TRUE(probe.Open(entry.path));
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IidOf<IGraphBuilder>(), graph.PutVoid()),
              S_OK);
    ASSERT_EQ(dev::filters::CreateV4l2Capture(entry, card.Put()), S_OK);
    ASSERT_EQ(graph->AddFilter(card.Get(), u"Card"), S_OK);
    control = graph.As<IMediaControl>();
    events = graph.As<IMediaEvent>();
  }
  void TearDown() override {
    if (control) control->Stop();
  }
  ComPtr<Sink> Attach(const char16_t* pin, bool captions) {
    auto sink = ComPtr<Sink>::Adopt(new Sink(captions));
    EXPECT_EQ(graph->AddFilter(sink.Get(), captions ? u"Captions" : u"Frames"), S_OK);
    ComPtr<IPin> out, in;
    EXPECT_EQ(card->FindPin(pin, out.Put()), S_OK);
    EXPECT_EQ(sink->FindPin(u"In", in.Put()), S_OK);
    EXPECT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
    return sink;
  }
  uint32_t Control(const char* name) {
    uint32_t id = 0;
    EXPECT_TRUE(probe.FindControl(name, &id)) << name;
    return id;
  }

  dev::VideoDeviceEntry entry;
  dev::V4l2Device probe;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> card;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
};

}  // namespace

TEST_F(VividGraph, FramesCarryTheDriversTimesAndGapsCountAsDropped) {
  ASSERT_TRUE(probe.SetInput(1));
  auto frames = Attach(u"Capture", false);
  const uint32_t perc = Control("Percentage of Dropped Buffers");
  ASSERT_TRUE(probe.SetControl(perc, 40));
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(frames->WaitFor(10s, [&] { return frames->starts.size() >= 20; }));
  ASSERT_EQ(control->Stop(), S_OK);
  probe.SetControl(perc, 0);

  auto dropped = card.As<IAMDroppedFrames>();
  ASSERT_TRUE(dropped);
  long n = 0, kept = 0;
  ASSERT_EQ(dropped->GetNumDropped(&n), S_OK);
  ASSERT_EQ(dropped->GetNumNotDropped(&kept), S_OK);
  std::lock_guard lock(frames->m);
  EXPECT_EQ(kept, static_cast<long>(frames->numbers.size()));
  // Every gap in the frame numbers is a dropped frame, and only those.
  LONGLONG gaps = frames->numbers.front();
  for (size_t i = 1; i < frames->numbers.size(); ++i) {
    ASSERT_GT(frames->numbers[i], frames->numbers[i - 1]);
    gaps += frames->numbers[i] - frames->numbers[i - 1] - 1;
    EXPECT_GT(frames->starts[i], frames->starts[i - 1]);
  }
  // Times from the driver follow the frame numbers: 25 fps nominal, slower
  // on the emulated machine, never faster on average.
  EXPECT_GE(frames->starts.back() - frames->starts.front(),
            (frames->numbers.back() - frames->numbers.front()) * 340000);
  EXPECT_GT(n, 0) << "vivid dropped 40% of its buffers";
  EXPECT_EQ(gaps, n);
  // Relative to the graph's start: the first frame within a second of it.
  EXPECT_GE(frames->starts.front(), -400000);
  EXPECT_LT(frames->starts.front(), 10'000'000);
}

// vivid's colour bars (75%: white, yellow, cyan, green, magenta, red, blue,
// black) in each RGB layout the pin converts to, bottom-up as a bitmap.
TEST_F(VividGraph, EveryRgbLayoutShowsTheColourBars) {
  ASSERT_TRUE(probe.SetInput(1));
  // The picture controls at their defaults (an earlier test left brightness up).
  auto amp = card.As<IAMVideoProcAmp>();
  for (long p = 0; p < 4; ++p) ASSERT_EQ(amp->Set(p, 5000, VideoProcAmp_Flags_Manual), S_OK);
  struct Case {
    const char* what;
    GUID subtype;
    int bits;  // biBitCount asked for
  } cases[] = {{"RGB24", MEDIASUBTYPE_RGB24, 24}, {"RGB555 as 15", MEDIASUBTYPE_RGB555, 15},
               {"RGB555 as 16", MEDIASUBTYPE_RGB555, 16}, {"RGB32", MEDIASUBTYPE_RGB32, 32}};
  ComPtr<IPin> out;
  ASSERT_EQ(card->FindPin(u"Capture", out.Put()), S_OK);
  auto config = out.As<IAMStreamConfig>();
  ASSERT_TRUE(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaType want = MediaType::VideoRgb(c.subtype, 320, 240, 400000);
    want.Video()->bmiHeader.biBitCount = static_cast<uint16_t>(c.bits);
    ASSERT_EQ(config->SetFormat(want.Ptr()), S_OK);
    auto keeper = ComPtr<FrameKeeper>::Adopt(new FrameKeeper(c.subtype));
    ASSERT_EQ(graph->AddFilter(keeper.Get(), u"Keeper"), S_OK);
    ComPtr<IPin> in;
    ASSERT_EQ(keeper->FindPin(u"In", in.Put()), S_OK);
    ASSERT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    {
      std::unique_lock lock(keeper->m);
      ASSERT_TRUE(keeper->cv.wait_for(lock, 10s, [&] { return keeper->count >= 2; }));
    }
    ASSERT_EQ(control->Stop(), S_OK);
    const int bpp = c.bits == 15 ? 16 : c.bits;
    const size_t stride = static_cast<size_t>((320 * bpp + 31) / 32 * 4);
    ASSERT_EQ(keeper->last.size(), stride * 240);
    // A pixel of row `y` from the top, as R, G, B.
    auto rgb = [&](int x, int y) {
      const uint8_t* p = keeper->last.data() + (239 - y) * stride + static_cast<size_t>(x) * bpp / 8;
      if (bpp == 16) {
        const int v = p[0] | (p[1] << 8);
        return std::array<int, 3>{((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31};
      }
      return std::array<int, 3>{p[2], p[1], p[0]};
    };
    // Below the text that vivid draws over the top of the picture.
    auto yellow = rgb(60, 200), blue = rgb(260, 200);
    ExpectYellowAndBlue(yellow, blue);
    ASSERT_EQ(graph->RemoveFilter(keeper.Get()), S_OK);
  }
}

// "Capture" streams over the driver's buffers while "Preview", in another
// layout, gets each frame converted into a buffer of its pool: once
// running, no frame-sized allocation per frame (counted by operator new),
// the converted frames show vivid's bars, and with vivid dropping buffers
// the drops counted are the gaps in the capture pin's frame numbers.
TEST_F(VividGraph, ConvertedPreviewFillsItsPoolAndGapsStillCountAsDropped) {
  ASSERT_TRUE(probe.SetInput(1));
  auto amp = card.As<IAMVideoProcAmp>();
  for (long p = 0; p < 4; ++p) ASSERT_EQ(amp->Set(p, 5000, VideoProcAmp_Flags_Manual), S_OK);
  ComPtr<IPin> capture, preview, in;
  ASSERT_EQ(card->FindPin(u"Capture", capture.Put()), S_OK);
  ASSERT_EQ(card->FindPin(u"Preview", preview.Put()), S_OK);
  auto captureConfig = capture.As<IAMStreamConfig>(), previewConfig = preview.As<IAMStreamConfig>();
  MediaType rgb24 = MediaType::VideoRgb(MEDIASUBTYPE_RGB24, 320, 240, 400000);
  MediaType rgb32 = MediaType::VideoRgb(MEDIASUBTYPE_RGB32, 320, 240, 400000);
  ASSERT_EQ(captureConfig->SetFormat(rgb24.Ptr()), S_OK);
  ASSERT_EQ(previewConfig->SetFormat(rgb32.Ptr()), S_OK);
  auto frames = Attach(u"Capture", false);
  auto keeper = ComPtr<FrameKeeper>::Adopt(new FrameKeeper(MEDIASUBTYPE_RGB32));
  ASSERT_EQ(graph->AddFilter(keeper.Get(), u"Keeper"), S_OK);
  ASSERT_EQ(keeper->FindPin(u"In", in.Put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(preview.Get(), in.Get(), nullptr), S_OK);
  const uint32_t perc = Control("Percentage of Dropped Buffers");
  ASSERT_TRUE(probe.SetControl(perc, 30));

  ASSERT_EQ(control->Run(), S_OK);
  int before = 0, after = 0;
  {
    std::unique_lock lock(keeper->m);
    ASSERT_TRUE(keeper->cv.wait_for(lock, 10s, [&] { return keeper->count >= 5; }));
    before = keeper->count;
  }
  // Allocations of a quarter of a converted frame or more.
  zorv::test::StartCountingAllocations(320 * 240 * 4 / 4);
  std::this_thread::sleep_for(1500ms);
  const int big = zorv::test::StopCountingAllocations();
  {
    std::lock_guard lock(keeper->m);
    after = keeper->count;
  }
  ASSERT_EQ(control->Stop(), S_OK);
  probe.SetControl(perc, 0);

  const int counted = after - before;
  EXPECT_GT(counted, 10);
  EXPECT_LT(big, counted / 4) << "frame-sized allocations while " << counted << " converted frames flowed";

  // vivid's bars in the converted frame, bottom-up RGB32: yellow, then blue.
  std::lock_guard keep(keeper->m);
  ASSERT_EQ(keeper->last.size(), 320u * 240 * 4);
  auto at = [&](int x, int y) { return keeper->last.data() + (size_t(239 - y) * 320 + size_t(x)) * 4; };
  EXPECT_GT(at(60, 200)[2], 150);
  EXPECT_LT(at(60, 200)[0], 80);
  EXPECT_LT(at(260, 200)[2], 80);
  EXPECT_GT(at(260, 200)[0], 150);

  long dropped = 0, kept = 0;
  auto counters = card.As<IAMDroppedFrames>();
  ASSERT_EQ(counters->GetNumDropped(&dropped), S_OK);
  ASSERT_EQ(counters->GetNumNotDropped(&kept), S_OK);
  std::lock_guard lock(frames->m);
  EXPECT_EQ(kept, static_cast<long>(frames->numbers.size()));
  LONGLONG gaps = frames->numbers.front();
  for (size_t i = 1; i < frames->numbers.size(); ++i) gaps += frames->numbers[i] - frames->numbers[i - 1] - 1;
  EXPECT_GT(dropped, 0) << "vivid dropped 30% of its buffers";
  EXPECT_EQ(gaps, dropped);
  // The preview carries the same frames, each converted once.
  const std::vector<LONGLONG>& converted = keeper->numbers;
  ASSERT_GE(converted.size(), frames->numbers.size());
  EXPECT_TRUE(std::equal(frames->numbers.begin(), frames->numbers.end(), converted.begin()))
      << "the preview's frame numbers follow the capture pin's";
}

// vivid weaves two fields into a full-height frame (V4L2_FIELD_INTERLACED):
// the capture pin says so, with the field order of the standard, and the
// default renderer deinterlaces the frames it draws (on an Xvfb of the
// guest's own), and only those: none while its window is hidden.
TEST_F(VividGraph, FullHeightFramesAreInterlacedAndTheRendererDeinterlacesThem) {
  zorv::test::XvfbSession xvfb(800, 600, 24);
  ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
  zorv::test::OwnerWindow owner(0, 0, 720, 576, 0x404040, "Owner");
  ASSERT_TRUE(owner.Ok());
  ASSERT_TRUE(probe.SetInput(1));
  auto amp = card.As<IAMVideoProcAmp>();
  for (long p = 0; p < 4; ++p) ASSERT_EQ(amp->Set(p, 5000, VideoProcAmp_Flags_Manual), S_OK);
  auto delivered = [&] {
    long n = 0;
    card.As<IAMDroppedFrames>()->GetNumNotDropped(&n);
    return n;
  };
  struct Case {
    const char* what;
    long standard;
    int width, height;
    bool topFirst;
  } cases[] = {{"PAL", AnalogVideo_PAL_B, 720, 576, true}, {"NTSC", AnalogVideo_NTSC_M, 720, 480, false}};
  ComPtr<IPin> out;
  ASSERT_EQ(card->FindPin(u"Capture", out.Put()), S_OK);
  auto config = out.As<IAMStreamConfig>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(card.As<IAMAnalogVideoDecoder>()->put_TVFormat(c.standard), S_OK);
    MediaType want = MediaType::VideoRgb(MEDIASUBTYPE_RGB24, c.width, c.height, 400000);
    ASSERT_EQ(config->SetFormat(want.Ptr()), S_OK);
    ComPtr<IBaseFilter> renderer;
    ASSERT_EQ(CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC, IidOf<IBaseFilter>(), renderer.PutVoid()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), u"Renderer"), S_OK);
    ComPtr<IPin> in;
    ASSERT_EQ(renderer->FindPin(u"Input", in.Put()), S_OK);
    ASSERT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);

    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(out->ConnectionMediaType(&connected), S_OK);
    MediaType type(connected);
    FreeMediaType(connected);
    EXPECT_TRUE(type.IsInterlaced()) << "the driver's field reaches the media type";
    EXPECT_EQ(type.TopFieldFirst(), c.topFirst);

    auto deinterlace = renderer.As<IVMRDeinterlaceControl9>();
    ASSERT_TRUE(deinterlace);
    GUID mode = GUID_NULL;
    ASSERT_EQ(deinterlace->GetActualDeinterlaceMode(0, &mode), S_OK);
    EXPECT_EQ(mode, GUID_NULL) << "nothing drawn yet";
    auto window = renderer.As<IVideoWindow>();
    ASSERT_EQ(window->put_Owner(static_cast<OAHWND>(owner.Id())), S_OK);
    ASSERT_EQ(window->SetWindowPosition(0, 0, c.width, c.height), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    const long before = delivered();
    ASSERT_TRUE(zorv::test::WaitUntil([&] { return delivered() >= before + 5; }, 10000));
    ASSERT_EQ(deinterlace->GetActualDeinterlaceMode(0, &mode), S_OK);
    EXPECT_EQ(mode, GUID_NULL) << "frames reached a hidden window: none drawn, none deinterlaced";

    ASSERT_EQ(window->put_Visible(OATRUE), S_OK);
    EXPECT_TRUE(zorv::test::WaitUntil(
        [&] { return deinterlace->GetActualDeinterlaceMode(0, &mode) == S_OK && mode == DeinterlaceMode_MotionAdaptive; },
        10000))
        << "vivid's frames went through the deinterlacer";
    // What the window shows: vivid's colour bars (yellow second of eight,
    // blue seventh), below the text drawn over the top.
    std::this_thread::sleep_for(300ms);
    auto shot = zorv::test::Screenshot(owner.Id());
    ASSERT_TRUE(shot);
    const int y = c.height * 2 / 3;
    const auto yellow = shot->At(c.width * 3 / 16, y), blue = shot->At(c.width * 13 / 16, y);
    ExpectYellowAndBlue(yellow, blue);
    ASSERT_EQ(control->Stop(), S_OK);
    ASSERT_EQ(graph->RemoveFilter(renderer.Get()), S_OK);
  }
}

TEST_F(VividGraph, CaptionPairsOnTheVbiPin) {
  ASSERT_TRUE(probe.SetInput(1));
  auto vbi = card.As<IAMAnalogVideoDecoder>();
  ASSERT_EQ(vbi->put_TVFormat(AnalogVideo_NTSC_M), S_OK);
  auto frames = Attach(u"Capture", false);
  auto captions = Attach(u"VBI", true);
  ASSERT_EQ(control->Run(), S_OK);
  auto text = [&] {
    std::string s;
    for (uint8_t b : captions->bytes)
      if ((b & 0x7f) >= 0x20) s.push_back(static_cast<char>(b & 0x7f));
    return s;
  };
  EXPECT_TRUE(captions->WaitFor(20s, [&] { return text().find("Hello world!") != std::string::npos; }))
      << "caption text so far: " << text();
  EXPECT_TRUE(frames->WaitFor(5s, [&] { return !frames->starts.empty(); })) << "video beside the captions";
  EXPECT_TRUE(captions->WaitFor(1s, [&] { return captions->field2Pairs > 0; })) << "field 2 rides beside field 1";
}

TEST_F(VividGraph, AutoTuneFindsTheTunersChannels) {
  ASSERT_TRUE(probe.SetInput(0));  // "TV 0"
  auto tuner = card.As<IAMTVTuner>();
  ASSERT_TRUE(tuner);
  ASSERT_EQ(card.As<IAMAnalogVideoDecoder>()->put_TVFormat(AnalogVideo_NTSC_M), S_OK);
  // vivid: a station every 6 MHz from 49.25 MHz.
  for (long ch = 2; ch <= 13; ++ch) {
    SCOPED_TRACE(ch);
    auto hz = dev::ChannelFrequency(dev::ChannelTable::kNtscBroadcast, static_cast<int>(ch));
    ASSERT_TRUE(hz);
    const bool station = (*hz - 49'250'000) % 6'000'000 == 0;
    long found = -1;
    ASSERT_EQ(tuner->AutoTune(ch, &found), S_OK);
    EXPECT_EQ(found, station ? 1 : 0);
    long signal = -1;
    ASSERT_EQ(tuner->SignalPresent(&signal), S_OK);
    EXPECT_EQ(signal, station ? 1 : 0);
  }
}

// Last of these: it injects a fault into the driver.
TEST_F(VividGraph, ZFatalDriverErrorEndsTheStreamWithErrorAbort) {
  ASSERT_TRUE(probe.SetInput(1));
  auto frames = Attach(u"Capture", false);
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(frames->WaitFor(10s, [&] { return frames->starts.size() >= 3; }));
  ASSERT_TRUE(probe.SetControl(Control("Inject Fatal Streaming Error"), 0));
  long code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  bool aborted = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!aborted && std::chrono::steady_clock::now() < deadline) {
    if (events->GetEvent(&code, &p1, &p2, 500) == S_OK) {
      aborted = code == EC_ERRORABORT;
      events->FreeEventParams(code, p1, p2);
    }
  }
  EXPECT_TRUE(aborted) << "no EC_ERRORABORT after the driver's error";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(control->Stop(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}
