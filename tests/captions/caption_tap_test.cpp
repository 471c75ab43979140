// The caption tap joining a graph as it starts: a scripted card whose VBI
// pin sends both fields, through the registered "CC Decoder", to the tap;
// and graphs it cannot join, which run on without it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/media/base.h"
#include "platform/media/caption_tap.h"
#include "platform/media/host.h"
#include "platform/media/line21/caption_files.h"

using namespace platform::media;
using platform::com::ComPtr;
namespace l21 = platform::media::line21;
using namespace std::chrono_literals;

namespace {

// The test's host hands out the tap it arms, as a front end's would.
class TapHost : public Host {
 public:
  std::shared_ptr<CaptionTap> Captions() override {
    std::lock_guard lock(m_mutex);
    return m_tap;
  }
  void Arm(std::shared_ptr<CaptionTap> tap) {
    std::lock_guard lock(m_mutex);
    m_tap = std::move(tap);
  }

 private:
  std::mutex m_mutex;
  std::shared_ptr<CaptionTap> m_tap;  // guarded by m_mutex
};

// Graphs that start from now on join `tap`; nullptr: none.
void ArmCaptionTap(std::shared_ptr<CaptionTap> tap) {
  static const auto host = [] {
    auto h = std::make_shared<TapHost>();
    RegisterHost(h);
    return h;
  }();
  host->Arm(std::move(tap));
}

// A card's VBI pin that sends a fixed list of samples, one per 1/30 s of
// stream time, field 1 (a null pair) and field 2 (the script) together.
class ScriptedVbiCard : public BaseFilter {
 public:
  explicit ScriptedVbiCard(std::vector<l21::CaptionPair> field2) : BaseFilter(GUID_NULL), m_field2(std::move(field2)) {
    AddPin(std::make_unique<Vbi>(this));
  }
  ~ScriptedVbiCard() override { Join(); }
  HRESULT OnRun(REFERENCE_TIME) override {
    Join();
    m_thread = std::thread([this] {
      auto* pin = static_cast<OutputPin*>(Pins()[0]);
      for (size_t i = 0; i < m_field2.size() && !m_stop; ++i) {
        auto s = platform::com::MakeObject<MediaSample>(4);
        const uint8_t bytes[4] = {0x80, 0x80, m_field2[i].b1, m_field2[i].b2};
        std::copy(bytes, bytes + 4, s->Data());
        REFERENCE_TIME t0 = static_cast<REFERENCE_TIME>(i) * 333667, t1 = t0 + 333667;
        s->SetTime(&t0, &t1);
        pin->Deliver(s.Get());
      }
    });
    return S_OK;
  }
  void OnInactive() override { Join(); }

 private:
  void Join() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_stop = false;
  }
  struct Vbi : OutputPin {
    explicit Vbi(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"VBI", PIN_CATEGORY_VBI) {}
    std::vector<MediaType> MediaTypes() override { return {MediaType::CaptionPairs()}; }
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.IsCaptionPairs() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
  std::vector<l21::CaptionPair> m_field2;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class Recorder : public CaptionTap {
 public:
  void OnJoin(HRESULT hr) override { join = hr; }
  void OnCaptionData(const CaptionData& d) override {
    std::lock_guard lock(mutex);
    data.push_back(d);
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return data.size();
  }
  std::atomic<HRESULT> join{S_FALSE};
  std::mutex mutex;
  std::vector<CaptionData> data;
};

std::vector<l21::CaptionPair> PopOnCaption(const std::string& text) {
  using l21::MakePair;
  const auto rcl = MakePair(0x14, 0x20), pac = MakePair(0x14, 0x70), eoc = MakePair(0x14, 0x2F);
  std::vector<l21::CaptionPair> p = {rcl, rcl, pac, pac};
  for (size_t i = 0; i < text.size(); i += 2)
    p.push_back(MakePair(static_cast<uint8_t>(text[i]), i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0));
  p.insert(p.end(), {eoc, eoc, l21::kNullPair});
  return p;
}

ComPtr<IGraphBuilder> NewGraph() {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IidOf<IGraphBuilder>(), g.PutVoid()),
            S_OK);
  return g;
}

// A graph holding a card that sends `script`; null if it cannot be made.
ComPtr<IGraphBuilder> GraphWithCard(const std::vector<l21::CaptionPair>& script) {
  RegisterBuiltInClasses();
  auto graph = NewGraph();
  auto card = ComPtr<IBaseFilter>::Adopt(new ScriptedVbiCard(script));
  if (!graph || graph->AddFilter(card.Get(), u"Card") != S_OK) return {};
  return graph;
}

TEST(CaptionTap, JoinsTheCardsVbiPinAndHandsOnBothFields) {
  const auto script = PopOnCaption("FIELD TWO");
  auto graph = GraphWithCard(script);
  ASSERT_TRUE(graph);
  auto tap = std::make_shared<Recorder>();
  ArmCaptionTap(tap);
  auto control = graph.As<IMediaControl>();
  ASSERT_EQ(control->Run(), S_OK);
  ArmCaptionTap(nullptr);
  EXPECT_EQ(tap->join.load(), S_OK);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tap->Count() < script.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  control->Stop();

  ASSERT_EQ(tap->data.size(), script.size());
  l21::CaptionCueTracker cc3(1), cc1(1);
  for (size_t i = 0; i < tap->data.size(); ++i) {
    const CaptionData& d = tap->data[i];
    EXPECT_EQ(d.time, static_cast<REFERENCE_TIME>(i) * 333667);
    ASSERT_TRUE(d.field2.has_value());
    EXPECT_EQ(*d.field2, script[i]);
    EXPECT_EQ(d.field1, l21::kNullPair);
    cc3.Feed(*d.field2, d.time);
    cc1.Feed(d.field1, d.time);
  }
  auto cue = cc3.Finish(script.size() * 333667);
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->lines, std::vector<std::string>{"FIELD TWO"});
  EXPECT_EQ(cue->start, static_cast<REFERENCE_TIME>(script.size() - 3) * 333667) << "the first end-of-caption";
  EXPECT_FALSE(cc1.Finish(0));

  // The branch sits downstream of the card: the card's VBI pin feeds it.
  ComPtr<IBaseFilter> decoder, sink;
  EXPECT_EQ(graph->FindFilterByName(u"CC Decoder", decoder.Put()), S_OK);
  EXPECT_EQ(graph->FindFilterByName(u"Caption Tap", sink.Put()), S_OK);
}

// The graph's starts from stopped, however they come: Pause and then Run
// joins as a Run does; a graph run again keeps its one branch and says so
// (S_OK, not "no VBI pin"), feeding the tap armed as it starts.
TEST(CaptionTap, JoinsAsTheGraphLeavesStoppedAndHoldsOnLaterRuns) {
  const auto script = PopOnCaption("AGAIN");
  auto graph = GraphWithCard(script);
  ASSERT_TRUE(graph);
  auto control = graph.As<IMediaControl>();
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
  auto runs = [&](const std::shared_ptr<Recorder>& tap, size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (tap->Count() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return tap->Count();
  };
  struct Step {
    const char* what;
    std::shared_ptr<Recorder> armed;
    bool pauseFirst;
    size_t firstHas, secondHas;  // samples each tap holds after the run
  } steps[] = {
      {"paused, then run", first, true, script.size(), 0},
      {"run again, the same tap armed", first, false, 2 * script.size(), 0},
      {"run again, another tap armed", second, false, 2 * script.size(), script.size()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.armed->join = S_FALSE;
    ArmCaptionTap(step.armed);
    if (step.pauseFirst) {
      ASSERT_EQ(control->Pause(), S_OK);
      ArmCaptionTap(nullptr);  // armed as it left stopped, not as it runs
    }
    ASSERT_EQ(control->Run(), S_OK);
    ArmCaptionTap(nullptr);
    EXPECT_EQ(step.armed->join.load(), S_OK);
    // The tap fed last first: once it has the run's samples, the card sent them all.
    EXPECT_EQ(runs(step.armed, step.armed == first ? step.firstHas : step.secondHas),
              step.armed == first ? step.firstHas : step.secondHas);
    EXPECT_EQ(first->Count(), step.firstHas);
    EXPECT_EQ(second->Count(), step.secondHas);
    ASSERT_EQ(control->Stop(), S_OK);
  }
  int decoders = 0;
  ComPtr<IEnumFilters> filters;
  ASSERT_EQ(graph->EnumFilters(filters.Put()), S_OK);
  IBaseFilter* raw = nullptr;
  while (filters->Next(1, &raw, nullptr) == S_OK) {
    auto f = ComPtr<IBaseFilter>::Adopt(raw);
    FILTER_INFO info{};
    ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
    if (info.pGraph) info.pGraph->Release();
    decoders += std::u16string(info.achName).rfind(u"CC Decoder", 0) == 0;
  }
  EXPECT_EQ(decoders, 1) << "one branch for every run";
}

TEST(CaptionTap, GraphsItCannotJoinRunWithoutIt) {
  RegisterBuiltInClasses();
  const struct {
    const char* what;
    bool vbiTaken;
    bool withCard;
  } cases[] = {{"no VBI pin in the graph", false, false}, {"the VBI pin already connected", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto graph = NewGraph();
    auto card = ComPtr<IBaseFilter>::Adopt(new ScriptedVbiCard(PopOnCaption("X")));
    if (c.withCard) {
      ASSERT_EQ(graph->AddFilter(card.Get(), u"Card"), S_OK);
    }
    if (c.vbiTaken) {
      ComPtr<IBaseFilter> other;
      ASSERT_EQ(CoCreateInstance(CLSID_Line21Decoder, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(),
                                 other.PutVoid()),
                S_OK);
      ASSERT_EQ(graph->AddFilter(other.Get(), u"Line 21 Decoder"), S_OK);
      ComPtr<IPin> out, in;
      ASSERT_EQ(card->FindPin(u"VBI", out.Put()), S_OK);
      ASSERT_EQ(other->FindPin(u"In", in.Put()), S_OK);
      ASSERT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
    }
    auto tap = std::make_shared<Recorder>();
    ArmCaptionTap(tap);
    auto control = graph.As<IMediaControl>();
    EXPECT_EQ(control->Run(), S_OK);
    ArmCaptionTap(nullptr);
    EXPECT_EQ(tap->join.load(), VFW_E_NOT_FOUND);
    ComPtr<IBaseFilter> decoder;
    EXPECT_NE(graph->FindFilterByName(u"CC Decoder", decoder.Put()), S_OK) << "nothing left behind";
    control->Stop();
    EXPECT_EQ(tap->Count(), 0u);
  }
}

}  // namespace
