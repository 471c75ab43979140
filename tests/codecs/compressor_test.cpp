// The video compressors as the recording graph uses them: listed in their
// own category with friendly names, "In" and "Out" pins, and a burst of
// frames faster than the codec: the sender never waits, the frames left out
// are counted and become empty chunks, so the file keeps every frame time.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "avi/avi_test_util.h"
#include "avi/ffprobe_judge.h"
#include "media/graph_util.h"
#include "support/big_allocations.h"
#include "platform/media/base.h"
#include "platform/media/codecs/video_encoder.h"
#include "tests/support/avi_whole.h"

using namespace platform::media;
using platform::com::ComPtr;

namespace {

constexpr REFERENCE_TIME kFrame25 = 400000;

// Frames pushed by the test's own thread, as a capture pin delivers them.
class PushSource : public BaseFilter {
 public:
  explicit PushSource(MediaType type) : BaseFilter(GUID_NULL) { AddPin(std::make_unique<Out>(this, std::move(type))); }
  // One sample per distinct frame, filled once (the receiver copies what
  // it keeps): a push costs what a capture pin's delivery costs, so a burst
  // outruns the codec even where the test's own code runs slowly (TSan).
  HRESULT Push(const std::vector<uint8_t>& frame, int64_t n) {
    MediaSample* sample = Fill(frame);
    REFERENCE_TIME t0 = n * kFrame25, t1 = t0 + kFrame25;
    sample->SetTime(&t0, &t1);
    return static_cast<OutputPin*>(Pins()[0])->Deliver(sample);
  }
  // The sample of `frame`, made and filled on first use.
  MediaSample* Fill(const std::vector<uint8_t>& frame) {
    ComPtr<MediaSample>& sample = samples[frame.data()];
    if (!sample) {
      sample = platform::com::MakeObject<MediaSample>(frame.size());
      std::memcpy(sample->Data(), frame.data(), frame.size());
    }
    return sample.Get();
  }

 private:
  std::map<const uint8_t*, ComPtr<MediaSample>> samples;
  struct Out : OutputPin {
    Out(BaseFilter* f, MediaType t) : OutputPin(f, PINDIR_OUTPUT, u"Capture"), type(std::move(t)) {}
    std::vector<MediaType> MediaTypes() override { return {type}; }
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt.Get().subtype == type.Get().subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    MediaType type;
  };
};

// Push source -> compressor -> AVI Mux -> File Writer, running.
struct Recording {
  ComPtr<IGraphBuilder> graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  ComPtr<PushSource> source;
  ComPtr<IBaseFilter> compressor;
  ComPtr<IMediaControl> control;
  void Start(VideoCodec codec, int width, int height, const std::string& path) {
    source = ComPtr<PushSource>::Adopt(new PushSource(MediaType::VideoRgb(MEDIASUBTYPE_RGB24, width, height, kFrame25)));
    compressor = Create<IBaseFilter>(VideoCompressorClsid(codec));
    auto mux = Create<IBaseFilter>(CLSID_AviDest);
    auto writer = Create<IBaseFilter>(CLSID_FileWriter);
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(source.Get()), compressor.Get(), mux.Get(), writer.Get()})
      ASSERT_EQ(S_OK, graph->AddFilter(f, nullptr));
    ASSERT_EQ(S_OK, writer.As<IFileSinkFilter>()->SetFileName(platform::com::ToUtf16(path).c_str(), nullptr));
    ASSERT_EQ(S_OK, graph->Connect(PinNamed(source.Get(), u"Capture").Get(), PinNamed(compressor.Get(), u"In").Get()));
    ComPtr<IPin> muxIn, muxOut, writerIn;
    mux->FindPin(u"Input 01", muxIn.Put());
    mux->FindPin(u"AVI Out", muxOut.Put());
    writer->FindPin(u"in", writerIn.Put());
    ASSERT_EQ(S_OK, graph->Connect(PinNamed(compressor.Get(), u"Out").Get(), muxIn.Get()));
    ASSERT_EQ(S_OK, graph->Connect(muxOut.Get(), writerIn.Get()));
    control = graph.As<IMediaControl>();
    ASSERT_EQ(S_OK, control->Run());
  }
};

// `count` RGB24 frames of noise: the codecs' slowest work and largest chunks.
std::vector<std::vector<uint8_t>> Noise(int count, int width, int height, uint32_t seed) {
  std::vector<std::vector<uint8_t>> frames(size_t(count), avi_test::Frame(width, height, 0));
  for (auto& f : frames)
    for (auto& b : f) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  return frames;
}

const char* CodecName(VideoCodec codec) {
  for (const VideoCodecInfo& c : VideoCodecs())
    if (c.codec == codec) return c.name;
  return "?";
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Compressors, ListedInTheirCategoryWithInAndOutPins) {
  auto devEnum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum);
  ComPtr<IEnumMoniker> monikers;
  ASSERT_EQ(S_OK, devEnum->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.Put(), 0));
  std::vector<std::u16string> names;
  ComPtr<IMoniker> moniker;
  while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(S_OK, moniker->BindToStorage(nullptr, nullptr, IidOf<IPropertyBag>(), bag.PutVoid()));
    VARIANT name;
    VariantInit(&name);
    ASSERT_EQ(S_OK, bag->Read(u"FriendlyName", &name, nullptr));
    names.emplace_back(name.bstrVal);
    VariantClear(&name);
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, moniker->BindToObject(nullptr, nullptr, IidOf<IBaseFilter>(), filter.PutVoid()));
    auto in = PinNamed(filter.Get(), u"In"), out = PinNamed(filter.Get(), u"Out");
    ASSERT_TRUE(in && out);
    PIN_DIRECTION dir;
    in->QueryDirection(&dir);
    EXPECT_EQ(PINDIR_INPUT, dir);
    out->QueryDirection(&dir);
    EXPECT_EQ(PINDIR_OUTPUT, dir);
    ComPtr<IAMVideoCompression> config;
    EXPECT_EQ(S_OK, filter.As(&config));
  }
  std::vector<std::u16string> expected;
  for (const VideoCodecInfo& c : VideoCodecs())
    if (c.codec != VideoCodec::kRaw) expected.emplace_back(c.friendlyName);
  EXPECT_EQ(expected, names);
}

// A burst of 1080p frames, far faster than real time, into H.264: every
// Push returns without waiting for the codec, the frames it could not take
// are counted, and after the codec drains, the file holds one chunk per
// frame time, the dropped ones empty.
TEST(Compressors, FramesTheCodecCannotTakeAreDroppedAndKeepTheirTime) {
  avi_test::TempDir dir;
  const std::string path = dir.File("burst.avi");
  const int width = 1920, height = 1080, burst = 60;
  Recording r;
  ASSERT_NO_FATAL_FAILURE(r.Start(VideoCodec::kH264, width, height, path));
  auto& source = r.source;
  auto& compressor = r.compressor;
  auto& control = r.control;

  auto dropped = compressor.As<IAMDroppedFrames>();
  long lost = 0, taken = 0;
  // Noise: the codec's slowest work, so the burst outruns it on any machine.
  const auto frames = Noise(4, width, height, 12345);
  for (int n = 0; n < burst; ++n) ASSERT_EQ(S_OK, source->Push(frames[size_t(n) % frames.size()], n));
  dropped->GetNumDropped(&lost);
#if !defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer the pushing thread is slowed far more than
  // the codec's own (uninstrumented) threads: the burst may not outrun it,
  // and what follows holds either way.
  EXPECT_GT(lost, 0) << "a burst this fast outruns the codec";
#endif
  // The last frame once the codec has caught up, so that no drop is at the end.
  ASSERT_TRUE(WaitUntil(
      [&] {
        dropped->GetNumNotDropped(&taken);
        return taken + lost >= burst;
      },
      20000));
  ASSERT_EQ(S_OK, source->Push(frames[0], burst));
  ASSERT_TRUE(WaitUntil(
      [&] {
        dropped->GetNumNotDropped(&taken);
        return taken + lost > burst;
      },
      5000));
  ASSERT_EQ(S_OK, control->Stop());
  dropped->GetNumDropped(&lost);
  dropped->GetNumNotDropped(&taken);
  EXPECT_EQ(burst + 1, taken + lost);

  avi_test::Probe p = avi_test::ProbeFile(path);
  ASSERT_EQ(0, p.status) << p.other;
  EXPECT_EQ("h264", p["0.codec_name"]);
  EXPECT_EQ(std::to_string(burst + 1), p["0.nb_frames"]) << "one chunk per frame time";
  EXPECT_EQ(taken, p.extents[0].packets) << "the dropped frames are the empty chunks";
  EXPECT_TRUE(zorv_test::AviIsWhole(path));
}

// Lossless frames at capture pace (each encoded before the next comes):
// once running, the compressor delivers each chunk without a buffer of its
// own per frame (allocations counted by operator new), and the chunks the
// writer held on to decode, in ffmpeg, to exactly the frames pushed.
TEST(Compressors, ChunksReachTheFileWithoutABufferPerFrame) {
  avi_test::TempDir dir;
  const std::string path = dir.File("ffv1.avi");
  const int width = 320, height = 240, count = 40, warmUp = 8;
  Recording r;
  ASSERT_NO_FATAL_FAILURE(r.Start(VideoCodec::kFfv1, width, height, path));
  auto& source = r.source;
  auto& compressor = r.compressor;
  auto& control = r.control;

  // Noise, new in every frame: chunks near a frame's size, each different.
  const auto frames = Noise(count, width, height, 777);
  for (const auto& f : frames) source->Fill(f);  // the source's samples made before counting
  auto dropped = compressor.As<IAMDroppedFrames>();
  int big = 0;
  for (int n = 0; n < count; ++n) {
    // Allocations of 16 KB or more, once the graph's buffers are made.
    if (n == warmUp) zorv::test::StartCountingAllocations(16 * 1024);
    ASSERT_EQ(S_OK, source->Push(frames[size_t(n)], n));
    ASSERT_TRUE(WaitUntil(
        [&] {
          long taken = 0;
          dropped->GetNumNotDropped(&taken);
          return taken > n;
        },
        10000));
  }
  big = zorv::test::StopCountingAllocations();
  ASSERT_EQ(S_OK, control->Stop());
  long lost = -1;
  dropped->GetNumDropped(&lost);
  EXPECT_EQ(0, lost);
  EXPECT_LT(big, (count - warmUp) / 4) << "buffers of 16 KB or more while " << count - warmUp << " frames were encoded";

  const std::string raw = avi_test::DecodeFrames(path, count);
  const size_t frameBytes = size_t(width) * height * 3;
  ASSERT_EQ(frameBytes * count, raw.size());
  const size_t stride = size_t(DibStride(width, 24));
  int differing = 0;
  for (int n = 0; n < count; ++n)
    for (int y = 0; y < height; ++y)
      differing += std::memcmp(raw.data() + frameBytes * n + size_t(y) * width * 3,
                               frames[size_t(n)].data() + size_t(height - 1 - y) * stride, size_t(width) * 3) != 0;
  EXPECT_EQ(0, differing) << "rows decoded unlike the rows pushed";
}

// Each codec from each input layout, with the frame and its padding ending
// right before an unreadable page: the converter's reads stay inside the
// buffer (a read past it kills the test), and a buffer without the padding
// is refused rather than read past.
TEST(Encoder, ReadsNothingPastThePaddedFrame) {
  struct Input {
    const char* name;
    GUID subtype;
    bool bottomUp;
  };
  const Input inputs[] = {{"RGB24", MEDIASUBTYPE_RGB24, true},
                          {"RGB32", MEDIASUBTYPE_RGB32, true},
                          {"YUY2", MEDIASUBTYPE_YUY2, false}};
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  for (VideoCodec codec : {VideoCodec::kFfv1, VideoCodec::kMjpeg, VideoCodec::kH264}) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(std::string(CodecName(codec)) + " from " + in.name);
      MediaType type = MediaType::VideoRgb(in.subtype, 352, 288, kFrame25);
      BITMAPINFOHEADER header = type.Video()->bmiHeader;
      if (!in.bottomUp) header.biHeight = 288;  // YUY2 rows run top-down whatever the sign
      std::string error;
      auto encoder = VideoEncoder::Create(codec, -1, header, kFrame25, &error);
      ASSERT_TRUE(encoder) << error;
      const size_t bytes = encoder->FrameBytes() + VideoEncoder::kInputPadding;
      const size_t mapped = (bytes + page - 1) / page * page + page;
      auto* base = static_cast<uint8_t*>(::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      ASSERT_NE(MAP_FAILED, base);
      uint8_t* guard = base + mapped - page;
      ASSERT_EQ(0, ::mprotect(guard, page, PROT_NONE));
      uint8_t* frame = guard - bytes;
      for (size_t i = 0; i < bytes; ++i) frame[i] = uint8_t(i * 31 + (i >> 9));
      int chunks = 0;
      auto count = [&](const EncodedChunk& c) { chunks += c.size > 0; };
      for (int n = 0; n < 3; ++n) EXPECT_TRUE(encoder->Encode(frame, bytes, count)) << encoder->ErrorText();
      EXPECT_TRUE(encoder->Flush(count));
      EXPECT_EQ(3, chunks);
      auto unpadded = VideoEncoder::Create(codec, -1, header, kFrame25, nullptr);
      EXPECT_FALSE(unpadded->Encode(guard - encoder->FrameBytes(), encoder->FrameBytes(), count));
      ::munmap(base, mapped);
    }
  }
}

}  // namespace

