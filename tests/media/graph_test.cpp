/*
 * Drives the filter graph with the virtual capture card: intelligent connect inserting a colour
 * converter ahead of an RGB24-only sink, field layout surviving that conversion, run/stop cycles
 * leaving the thread count flat, concurrent membership and state changes, injected failures, the
 * registered-filter collection, FindInterface's category search and the smart tee's dropping.
 * CountingSink is the shared endpoint: its one input pin accepts a single video subtype, and
 * OnReceive counts samples and keeps the last start time in atomics that streaming threads write
 * and tests read. SetFormat fixes the card's output before Connect, and counts are judged only
 * after Stop has returned.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/com/fault.h"
#include "platform/devices/virtual/virtual_card.h"
#include "platform/media/base.h"
#include "graph_util.h"

using namespace platform::media;
using platform::com::ComPtr;
namespace fault = platform::com::fault;

namespace {

// A sink that takes RGB24 only and counts what arrives.
class CountingSink : public BaseFilter {
 public:
  // The single input pin is added in the constructor, so the filter exposes it as soon as it
  // exists.
  explicit CountingSink(GUID accept = MEDIASUBTYPE_RGB24) : BaseFilter(GUID_NULL), m_accept(accept) {
    AddPin(std::make_unique<In>(this));
  }
  // Runs once per delivered sample, on whichever thread delivers it. lastStart changes only when
  // GetTime returns S_OK, so it stays -1 if no sample carried a time.
  HRESULT OnReceive(InputPin*, IMediaSample* s) override {
    REFERENCE_TIME t0 = 0, t1 = 0;
    if (s->GetTime(&t0, &t1) == S_OK) lastStart = t0;
    received++;
    return S_OK;
  }
  std::atomic<int> received{0};
  std::atomic<REFERENCE_TIME> lastStart{-1};

 private:
  struct In : InputPin {
    explicit In(CountingSink* f) : InputPin(f, PINDIR_INPUT, u"In"), sink(f) {}
    // Accepts only video types of the chosen subtype and refuses everything else, which forces
    // Connect to find a converter for the card's YUY2.
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt.Get().subtype == sink->m_accept && mt.Video() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    CountingSink* sink;
  };
  GUID m_accept;
};

// Reads the pin's current format only to keep its frame time, then sets that frame time with the
// new subtype and size. The AM_MEDIA_TYPE from GetFormat is copied into a MediaType and freed with
// DeleteMediaType.
void SetFormat(IPin* pin, const GUID& subtype, int w, int h) {
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(pin->QueryInterface(IidOf<IAMStreamConfig>(), cfg.PutVoid()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(cfg->GetFormat(&mt), S_OK);
  MediaType t(*mt);
  DeleteMediaType(mt);
  t = MediaType::VideoRgb(subtype, w, h, t.Video()->AvgTimePerFrame);
  ASSERT_EQ(cfg->SetFormat(t.Ptr()), S_OK);
}

// Counts entries of /proc/self/task, one per thread. readdir also returns "." and "..", so the
// result is two above the thread count, which cancels in a before-and-after comparison. Returns 0
// if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

// Besides the converter check, this requires that no sample arrives in the 100 ms after Stop
// returns.
TEST(Graph, IntelligentConnectInsertsTheConverterAndFramesFlow) {
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto card = VirtualCard();
  ASSERT_TRUE(card);
  auto sink = ComPtr<CountingSink>::Adopt(new CountingSink);
  ASSERT_EQ(graph->AddFilter(card.Get(), nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
  auto capture = PinNamed(card.Get(), u"Capture");
  SetFormat(capture.Get(), MEDIASUBTYPE_YUY2, 352, 288);
  auto in = PinNamed(sink.Get(), u"In");
  ASSERT_EQ(graph->Connect(capture.Get(), in.Get()), S_OK);
  ComPtr<IBaseFilter> conv;
  EXPECT_EQ(graph->FindFilterByName(u"Color Space Converter", conv.Put()), S_OK);

  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  ASSERT_EQ(control->Run(), S_OK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 s for five samples, polling every 10 ms.
  while (sink->received < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(control->Stop(), S_OK);
  int after = sink->received;
  EXPECT_GE(after, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->received, after) << "a frame arrived after Stop returned";
  EXPECT_GE(sink->lastStart, 0);
}

// The card's field layout goes with its frames through the converter that
// intelligent connect inserts: woven at full height with the standard's
// order, progressive at half height or less.
TEST(Graph, FieldLayoutFollowsTheStandardAndHeightThroughTheConverter) {
  namespace vc = platform::devices::virtual_card;
  // At 288 lines (PAL) or 240 (NTSC) and below, output is progressive; 290 and 242, two lines
  // more, come out woven. PAL and SECAM put the top field first, while NTSC and PAL-M put the
  // bottom field first.
  struct Case {
    long standard;
    int height;
    bool interlaced, topFirst;
  } cases[] = {{AnalogVideo_PAL_B, 576, true, true},  {AnalogVideo_SECAM_L, 576, true, true},
               {AnalogVideo_NTSC_M, 480, true, false}, {AnalogVideo_PAL_M, 480, true, false},
               {AnalogVideo_PAL_B, 288, false, false}, {AnalogVideo_NTSC_M, 240, false, false},
               {AnalogVideo_NTSC_M, 242, true, false}, {AnalogVideo_PAL_B, 290, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.standard) + ", " + std::to_string(c.height) + " lines");
    auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
    auto card = VirtualCard();
    ASSERT_TRUE(card);
    ASSERT_EQ(card.As<IAMAnalogVideoDecoder>()->put_TVFormat(c.standard), S_OK);
    auto sink = ComPtr<CountingSink>::Adopt(new CountingSink);
    ASSERT_EQ(graph->AddFilter(card.Get(), nullptr), S_OK);
    ASSERT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
    auto capture = PinNamed(card.Get(), u"Capture");
    SetFormat(capture.Get(), MEDIASUBTYPE_YUY2, 704, c.height);
    auto in = PinNamed(sink.Get(), u"In");
    ASSERT_EQ(graph->Connect(capture.Get(), in.Get()), S_OK);
    AM_MEDIA_TYPE got{};
    ASSERT_EQ(in->ConnectionMediaType(&got), S_OK);
    MediaType type(got);
    // ConnectionMediaType fills got with an allocated format block, so it is copied into a
    // MediaType and then freed.
    FreeMediaType(got);
    EXPECT_EQ(type.Get().subtype, MEDIASUBTYPE_RGB24) << "converted";
    ASSERT_TRUE(type.Fields());
    EXPECT_EQ(type.Fields()->analogStandard, uint32_t(c.standard));
    EXPECT_EQ(type.IsInterlaced(), c.interlaced);
    if (c.interlaced) {
      EXPECT_EQ(type.TopFieldFirst(), c.topFirst);
    }
  }
  // put_TVFormat changed the card's settings; resetting them keeps later tests from inheriting the
  // last standard.
  vc::ResetSettings();
}

// Runs 200 Run/Stop cycles, pausing 50 ms on every 50th so that streaming really starts on some of
// them. Any thread a cycle leaves behind raises the count.
TEST(Graph, RunStopCyclesKeepThreadsFlat) {
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto card = VirtualCard();
  auto sink = ComPtr<CountingSink>::Adopt(new CountingSink);
  graph->AddFilter(card.Get(), nullptr);
  graph->AddFilter(sink.Get(), u"Sink");
  ASSERT_EQ(graph->Connect(PinNamed(card.Get(), u"Capture").Get(), PinNamed(sink.Get(), u"In").Get()), S_OK);
  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  int before = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(control->Run(), S_OK);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(control->Stop(), S_OK);
  }
  EXPECT_EQ(ThreadCount(), before);
}

// Membership and state changes from several threads at once (run it under
// the thread sanitizer): the graph's state and list, and each filter's
// graph, clock and event sink, are read and written under their locks; a
// filter removed while the graph starts is left stopped, outside the graph.
TEST(Graph, MembershipAndStateChangesFromManyThreads) {
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  auto card = VirtualCard();
  auto sink = ComPtr<CountingSink>::Adopt(new CountingSink);
  ASSERT_EQ(graph->AddFilter(card.Get(), nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
  ASSERT_EQ(graph->Connect(PinNamed(card.Get(), u"Capture").Get(), PinNamed(sink.Get(), u"In").Get()), S_OK);

  // Each churner thread adds and removes only its own filter under its own name, so every
  // AddFilter and RemoveFilter is expected to return S_OK.
  constexpr int kChurners = 3, kRounds = 150;
  std::vector<ComPtr<CountingSink>> loose;
  for (int i = 0; i < kChurners; ++i) loose.push_back(ComPtr<CountingSink>::Adopt(new CountingSink));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      control->Run();
      if (i % 3 == 0) control->Pause();
      if (i % 2 == 0) control->Stop();
    }
    // done is set only after the last round; the churner and reader threads loop until then.
    done = true;
  });
  for (int c = 0; c < kChurners; ++c)
    threads.emplace_back([&, c] {
      IBaseFilter* f = loose[c].Get();
      const std::u16string name = u"Loose " + std::u16string(1, char16_t(u'1' + c));
      while (!done) {
        EXPECT_EQ(graph->AddFilter(f, name.c_str()), S_OK);
        EXPECT_EQ(graph->RemoveFilter(f), S_OK);
      }
    });
  threads.emplace_back([&] {
    while (!done) {
      long state = -1;
      EXPECT_EQ(control->GetState(0, &state), S_OK);
      EXPECT_TRUE(state == State_Stopped || state == State_Paused || state == State_Running);
      for (auto& f : loose) {
        FILTER_INFO info{};
        // QueryFilterInfo returns the graph with a reference added, which is released here. pGraph
        // is null while the filter is out of the graph.
        if (f->QueryFilterInfo(&info) == S_OK && info.pGraph) info.pGraph->Release();
        f->ClockTime();
        f->NotifyEvent(EC_USERABORT);
      }
    }
  });
  for (auto& t : threads) t.join();

  // Each churner's loop ends with RemoveFilter, so every loose filter must be stopped and outside
  // the graph. The graph must still run and stop its connected sink.
  for (auto& f : loose) {
    EXPECT_EQ(f->State(), State_Stopped);
    EXPECT_EQ(f->Graph(), nullptr);
  }
  ASSERT_EQ(control->Run(), S_OK);
  EXPECT_EQ(sink->State(), State_Running);
  ASSERT_EQ(control->Stop(), S_OK);
  EXPECT_EQ(sink->State(), State_Stopped);
}

// With a count of 1, only the next AddFilter fails and the one after succeeds. The Stop fault is
// set without a count, and Stop returns S_OK once ClearAll has run.
TEST(Graph, InjectedFailuresComeBackAsAsked) {
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  fault::Set("IMediaControl::Stop", E_FAIL);
  EXPECT_EQ(control->Stop(), E_FAIL);
  fault::Set("IGraphBuilder::AddFilter", E_OUTOFMEMORY, 1);
  auto sink = ComPtr<CountingSink>::Adopt(new CountingSink);
  EXPECT_EQ(graph->AddFilter(sink.Get(), nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(graph->AddFilter(sink.Get(), nullptr), S_OK);
  fault::ClearAll();
  EXPECT_EQ(control->Stop(), S_OK);
}

// Walks the registered-filter collection to the crossbar entry. Calling Filter on its info both
// creates the filter and puts it into the graph, since FindFilterByName finds it afterwards.
TEST(Graph, RegisteredCollectionCreatesNamedFiltersIntoTheGraph) {
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  ComPtr<IUnknown> unk;
  ASSERT_EQ(control->get_RegFilterCollection(unk.Put()), S_OK);
  auto collection = unk.As<IAMCollection>();
  LONG count = 0;
  collection->get_Count(&count);
  bool found = false;
  for (long i = 0; i < count && !found; ++i) {
    ComPtr<IUnknown> item;
    collection->Item(i, item.Put());
    auto info = item.As<IRegFilterInfo>();
    BSTR name = nullptr;
    info->get_Name(&name);
    // get_Name hands back a BSTR that is freed with SysFreeString for every item, whether it
    // matched or not.
    if (std::u16string(name) == u"Conexant Crossbar") {
      ComPtr<IUnknown> fi;
      ASSERT_EQ(info->Filter(fi.Put()), S_OK);
      ComPtr<IUnknown> f;
      ASSERT_EQ(fi.As<IFilterInfo>()->get_Filter(f.Put()), S_OK);
      auto crossbar = f.As<IAMCrossbar>();
      ASSERT_TRUE(crossbar);
      EXPECT_EQ(crossbar->Route(0, 0), S_OK);
      // input starts at -5, so a get_IsRoutedTo that writes nothing fails the check.
      long input = -5;
      crossbar->get_IsRoutedTo(0, &input);
      EXPECT_EQ(input, 0);
      found = true;
    }
    SysFreeString(name);
  }
  EXPECT_TRUE(found);
  ComPtr<IBaseFilter> inGraph;
  EXPECT_EQ(graph->FindFilterByName(u"Conexant Crossbar", inGraph.Put()), S_OK);
  platform::devices::virtual_card::ResetSettings();
}

// Only the preview pin is rendered, so the renderer's window is found from the preview category
// and not from the capture category. With a null category, the proc amp interface is still found.
TEST(CaptureGraphBuilder, FindInterfaceSearchesDownstreamOfTheCategoryPin) {
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto builder = Create<ICaptureGraphBuilder>(CLSID_CaptureGraphBuilder);
  ASSERT_EQ(builder->SetFiltergraph(graph.Get()), S_OK);
  auto card = VirtualCard();
  graph->AddFilter(card.Get(), nullptr);
  // The preview pin rendered to the default renderer: its window is found
  // from the preview category, not from the capture category.
  GUID preview = PIN_CATEGORY_PREVIEW, capture = PIN_CATEGORY_CAPTURE;
  ASSERT_EQ(builder->RenderStream(nullptr, PinNamed(card.Get(), u"Preview").Get(), nullptr, nullptr), S_OK);
  ComPtr<IVideoWindow> vw;
  EXPECT_EQ(builder->FindInterface(&preview, card.Get(), IidOf<IVideoWindow>(), vw.PutVoid()), S_OK);
  ComPtr<IVideoWindow> none;
  EXPECT_NE(builder->FindInterface(&capture, card.Get(), IidOf<IVideoWindow>(), none.PutVoid()), S_OK);
  ComPtr<IAMVideoProcAmp> amp;
  EXPECT_EQ(builder->FindInterface(nullptr, card.Get(), IidOf<IAMVideoProcAmp>(), amp.PutVoid()), S_OK);
}

// The preview sink takes 150 ms per sample, so in 1.2 s it can take about eight frames at most.
// The tee must drop what the preview cannot take rather than slow the capture branch.
TEST(SmartTee, ASlowPreviewDropsFramesAndNeverDelaysTheCaptureBranch) {
  class SlowSink : public CountingSink {
   public:
    HRESULT OnReceive(InputPin* pin, IMediaSample* s) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return CountingSink::OnReceive(pin, s);
    }
  };
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph);
  auto card = VirtualCard();
  auto tee = Create<IBaseFilter>(CLSID_SmartTee);
  auto capture = ComPtr<CountingSink>::Adopt(new CountingSink);
  auto preview = ComPtr<SlowSink>::Adopt(new SlowSink);
  graph->AddFilter(card.Get(), nullptr);
  graph->AddFilter(tee.Get(), nullptr);
  graph->AddFilter(capture.Get(), u"Capture sink");
  graph->AddFilter(preview.Get(), u"Preview sink");
  ASSERT_EQ(graph->Connect(PinNamed(card.Get(), u"Capture").Get(), PinNamed(tee.Get(), u"Input").Get()), S_OK);
  ASSERT_EQ(graph->Connect(PinNamed(tee.Get(), u"Capture").Get(), PinNamed(capture.Get(), u"In").Get()), S_OK);
  ASSERT_EQ(graph->Connect(PinNamed(tee.Get(), u"Preview").Get(), PinNamed(preview.Get(), u"In").Get()), S_OK);
  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  ASSERT_EQ(control->Run(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(control->Stop(), S_OK);
  // The tee's counters cover its preview branch. passed must equal the preview sink's count, and
  // passed + dropped must equal the capture sink's count.
  long dropped = 0, passed = 0, cardDropped = 0;
  auto counters = tee.As<IAMDroppedFrames>();
  ASSERT_TRUE(counters);
  counters->GetNumDropped(&dropped);
  counters->GetNumNotDropped(&passed);
  card.As<IAMDroppedFrames>()->GetNumDropped(&cardDropped);
  // Were the capture branch held up by the 150 ms preview, the card would
  // drop most frames and deliver fewer than ten.
  EXPECT_GT(capture->received, 20) << "the capture branch kept the card's pace";
  // The card's drops must stay under a quarter of the frames captured; with 30 frames captured, at
  // most 7 drops pass.
  EXPECT_LT(cardDropped, capture->received / 4);
  EXPECT_EQ(passed, preview->received.load());
  EXPECT_GT(dropped, passed) << "the slow preview skipped frames instead";
  EXPECT_EQ(capture->received, passed + dropped) << "every frame is either shown or counted as dropped";
}
