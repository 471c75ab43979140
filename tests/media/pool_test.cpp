// Sample pools: frames travel from the card to the file in reused buffers
// (no allocation per frame, counted by the process's operator new), and a
// writer that falls behind turns frames into empty chunks while capture
// goes on. Files judged by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../avi/avi_test_util.h"
#include "../avi/ffprobe_judge.h"
#include "../support/big_allocations.h"
#include "platform/media/avi/avi_writer.h"
#include "platform/media/base.h"
#include "graph_util.h"

using namespace platform::media;
using platform::com::ComPtr;
using namespace avi_test;

namespace {

ComPtr<IPin> FirstPin(IBaseFilter* f, PIN_DIRECTION want) {
  ComPtr<IEnumPins> pins;
  f->EnumPins(pins.Put());
  ComPtr<IPin> p;
  while (pins->Next(1, p.Put(), nullptr) == S_OK) {
    PIN_DIRECTION dir;
    p->QueryDirection(&dir);
    if (dir == want) return p;
  }
  return {};
}

// The capture branch of a recording (card, Smart Tee, AVI Mux, File
// Writer) at 704x576 RGB24: once running, frames do not cost a frame-sized
// allocation anywhere, and every frame reaches the file.
TEST(SamplePool, RecordingAllocatesNoBufferPerFrame) {
  constexpr int kWidth = 704, kHeight = 576;
  TempDir dir;
  const std::string path = dir.File("pool.avi");
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto card = VirtualCard();
  auto tee = Create<IBaseFilter>(CLSID_SmartTee);
  auto mux = Create<IBaseFilter>(CLSID_AviDest);
  auto writer = Create<IBaseFilter>(CLSID_FileWriter);
  for (IBaseFilter* f : {card.Get(), tee.Get(), mux.Get(), writer.Get()}) ASSERT_EQ(graph->AddFilter(f, nullptr), S_OK);
  ComPtr<IPin> capture = PinNamed(card.Get(), u"Capture");
  auto config = capture.As<IAMStreamConfig>();
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(config->GetFormat(&mt), S_OK);
  MediaType t = MediaType::VideoRgb(MEDIASUBTYPE_RGB24, kWidth, kHeight, MediaType(*mt).Video()->AvgTimePerFrame);
  DeleteMediaType(mt);
  ASSERT_EQ(config->SetFormat(t.Ptr()), S_OK);
  ASSERT_EQ(writer.As<IFileSinkFilter>()->SetFileName(platform::com::ToUtf16(path).c_str(), nullptr), S_OK);
  ASSERT_EQ(graph->Connect(capture.Get(), PinNamed(tee.Get(), u"Input").Get()), S_OK);
  ASSERT_EQ(graph->Connect(PinNamed(tee.Get(), u"Capture").Get(), FirstPin(mux.Get(), PINDIR_INPUT).Get()), S_OK);
  ASSERT_EQ(graph->Connect(FirstPin(mux.Get(), PINDIR_OUTPUT).Get(), FirstPin(writer.Get(), PINDIR_INPUT).Get()),
            S_OK);

  auto control = graph.As<IMediaControl>();
  auto counters = card.As<IAMDroppedFrames>();
  ASSERT_EQ(control->Run(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = 0, after = 0;
  counters->GetNumNotDropped(&before);
  // Allocations of a quarter of a frame or more.
  zorv::test::StartCountingAllocations(size_t(DibStride(kWidth, 24)) * kHeight / 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int big = zorv::test::StopCountingAllocations();
  counters->GetNumNotDropped(&after);
  ASSERT_EQ(control->Stop(), S_OK);
  long dropped = -1, delivered = -1;
  counters->GetNumDropped(&dropped);
  counters->GetNumNotDropped(&delivered);

  // A pool may still grow while the disk lags (a busy machine); a buffer
  // per frame would show as one allocation for each frame counted.
  const long counted = after - before;
  EXPECT_GT(counted, 20);
  EXPECT_LT(big, counted / 4) << "frame-sized allocations while " << counted << " frames flowed";
  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  // Every frame delivered is in the file; places beyond them are frames
  // the card counted as dropped.
  EXPECT_LE(delivered, std::atol(f["0.nb_frames"].c_str()));
  EXPECT_LE(std::atol(f["0.nb_frames"].c_str()), delivered + dropped);
}

// A writer stuck on its disk while 40 frames arrive: the producer, taking
// buffers from a pool the way a capture filter does, is never held up
// (the writer stays stuck until the last frame was offered); frames that
// do not fit the queue, or find the pool dry, become empty chunks in
// their places; the frames queued are the ones written, untouched
// although their buffers are reused.
TEST(SamplePool, SlowWriterTurnsFramesIntoEmptyChunksWithoutStallingCapture) {
  constexpr int kWidth = 64, kHeight = 48, kFrames = 40;
  constexpr REFERENCE_TIME kFrame25 = 400000;
  const size_t frameBytes = size_t(DibStride(kWidth, 24)) * kHeight;
  TempDir dir;
  const std::string path = dir.File("slow.avi");

  std::mutex mutex;
  std::condition_variable cv;
  bool offered = false, stalled = false;
  AviWriter::Options options;
  options.queueBytes = 3 * frameBytes;
  options.beforeWrite = [&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return offered; })) stalled = true;
  };
  AviWriter w(options);
  ASSERT_EQ(0, w.Open(path));
  ASSERT_EQ(0, w.AddVideoStream(Rgb24(kWidth, kHeight), kFrame25));

  auto pool = platform::com::MakeObject<MemAllocator>();
  ALLOCATOR_PROPERTIES want{5, long(frameBytes), 1, 0}, got{};
  ASSERT_EQ(pool->SetProperties(&want, &got), S_OK);
  ASSERT_EQ(pool->Commit(), S_OK);
  int dry = 0, queued = 0;
  std::vector<int> written;
  for (int n = 0; n < kFrames; ++n) {
    ComPtr<IMediaSample> sample;
    if (FAILED(pool->GetBuffer(sample.Put(), nullptr, nullptr, AM_GBF_NOWAIT))) {
      ++dry;
      w.WriteDroppedFrame();
      continue;
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const std::vector<uint8_t> frame = Frame(kWidth, kHeight, n);
    std::copy(frame.begin(), frame.end(), data);
    if (w.WriteVideoFrame(data, frameBytes, n * kFrame25, true, sample.Get())) {
      ++queued;
      written.push_back(n);
    }
  }
  {
    std::lock_guard lock(mutex);
    offered = true;
  }
  cv.notify_all();
  ASSERT_EQ(0, w.Close());

  EXPECT_FALSE(stalled) << "the producer waited for the writer";
  EXPECT_EQ(uint64_t(queued), w.FramesWritten());
  EXPECT_EQ(uint64_t(kFrames), w.FramesWritten() + w.FramesDropped());
  EXPECT_GT(w.FramesDropped(), uint64_t(dry)) << "a full queue drops frames too";
  EXPECT_LE(pool->BuffersMade(), 5u) << "buffers are reused, not made per frame";

  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  EXPECT_EQ(std::to_string(kFrames), f["0.nb_frames"]) << "every frame has its place";
  EXPECT_EQ(queued, f.extents[0].packets);
  // The frames decoded are those queued, as they were when queued.
  const std::string decoded = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) +
                                         " -fps_mode passthrough -f rawvideo -pix_fmt bgr24 - 2>/dev/null")
                                  .out;
  ASSERT_EQ(decoded.size(), size_t(queued) * kWidth * 3 * kHeight);
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_EQ(uint8_t(decoded[i * kWidth * 3 * kHeight]), Blue(written[i])) << "frame " << written[i];
}

}  // namespace
