// The caption tap's branch: the card's VBI pin -> "CC Decoder" -> Caption Tap
// sink, joined to a graph as it starts (see caption_tap.h).
#include "platform/media/caption_tap.h"

#include <mutex>

#include "platform/media/base.h"
#include "platform/media/host.h"

namespace platform::media {

namespace {

constexpr CLSID CLSID_CaptionTapSink = Guid("{5A0C7E11-3B2D-4F6A-9C1E-7D2B8E4F6A11}");

class CaptionTapSink : public BaseFilter {
 public:
  explicit CaptionTapSink(std::shared_ptr<CaptionTap> tap) : BaseFilter(CLSID_CaptionTapSink), m_tap(std::move(tap)) {
    AddPin(std::make_unique<In>(this));
  }

  HRESULT OnReceive(InputPin*, IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG length = sample->GetActualDataLength();
    if (!data || length < 2) return S_OK;
    CaptionData d;
    REFERENCE_TIME t1 = 0;
    if (sample->GetTime(&d.time, &t1) != S_OK) d.time = 0;
    d.field1 = {data[0], data[1]};
    if (length >= 4) d.field2 = line21::CaptionPair{data[2], data[3]};
    Tap()->OnCaptionData(d);
    return S_OK;
  }

  std::shared_ptr<CaptionTap> Tap() {
    std::lock_guard lock(m_mutex);
    return m_tap;
  }
  // While the graph is stopped: a later run feeds `tap`.
  void SetTap(std::shared_ptr<CaptionTap> tap) {
    std::lock_guard lock(m_mutex);
    m_tap = std::move(tap);
  }

 private:
  struct In : InputPin {
    explicit In(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"In") {}
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.IsCaptionPairs() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };

  std::mutex m_mutex;
  std::shared_ptr<CaptionTap> m_tap;  // guarded by m_mutex
};

bool IsFree(IPin* pin, PIN_DIRECTION want) {
  PIN_DIRECTION dir = PINDIR_INPUT;
  ComPtr<IPin> peer;
  return pin->QueryDirection(&dir) == S_OK && dir == want && FAILED(pin->ConnectedTo(peer.Put()));
}

// The first free output pin of the VBI category among the graph's filters.
ComPtr<IPin> FreeVbiPin(IGraphBuilder* graph) {
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.Put())) || !filters) return {};
  IBaseFilter* raw = nullptr;
  while (filters->Next(1, &raw, nullptr) == S_OK) {
    auto filter = ComPtr<IBaseFilter>::Adopt(raw);
    for (auto& pin : PinsOf(filter.Get())) {
      GUID category = GUID_NULL;
      auto cat = pin.As<IPinCategory>();
      if (cat && cat->GetCategory(&category) == S_OK && category == PIN_CATEGORY_VBI &&
          IsFree(pin.Get(), PINDIR_OUTPUT))
        return pin;
    }
  }
  return {};
}

ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION dir) {
  for (auto& pin : PinsOf(filter))
    if (IsFree(pin.Get(), dir)) return pin;
  return {};
}

// The graph's tap sink still fed from a VBI pin (a branch joined at an
// earlier start), or null.
CaptionTapSink* JoinedSink(IGraphBuilder* graph) {
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.Put())) || !filters) return nullptr;
  IBaseFilter* raw = nullptr;
  CaptionTapSink* found = nullptr;
  while (!found && filters->Next(1, &raw, nullptr) == S_OK) {
    auto filter = ComPtr<IBaseFilter>::Adopt(raw);
    auto* sink = dynamic_cast<CaptionTapSink*>(filter.Get());
    if (!sink) continue;
    // Sink <- decoder <- a VBI pin: both links still made.
    for (auto& in : PinsOf(sink)) {
      ComPtr<IPin> decoderOut;
      PIN_INFO info{};
      if (FAILED(in->ConnectedTo(decoderOut.Put())) || FAILED(decoderOut->QueryPinInfo(&info)) || !info.pFilter)
        continue;
      auto decoder = ComPtr<IBaseFilter>::Adopt(info.pFilter);
      for (auto& decoderIn : PinsOf(decoder.Get())) {
        PIN_DIRECTION dir = PINDIR_OUTPUT;
        ComPtr<IPin> vbi;
        if (decoderIn->QueryDirection(&dir) == S_OK && dir == PINDIR_INPUT && SUCCEEDED(decoderIn->ConnectedTo(vbi.Put())))
          found = sink;  // the graph holds it while it is a member
      }
    }
  }
  return found;
}

HRESULT Join(IGraphBuilder* graph, const std::shared_ptr<CaptionTap>& tap) {
  // Joined at an earlier start: the branch is still there and now feeds
  // the armed tap.
  if (CaptionTapSink* sink = JoinedSink(graph)) {
    sink->SetTap(tap);
    return S_OK;
  }
  ComPtr<IPin> vbi = FreeVbiPin(graph);
  if (!vbi) return VFW_E_NOT_FOUND;
  CLSID decoderClass = GUID_NULL;
  for (const auto& f : NamedFilters())
    if (f.name == u"CC Decoder") decoderClass = f.clsid;
  ComPtr<IBaseFilter> decoder;
  HRESULT hr = decoderClass == GUID_NULL ? REGDB_E_CLASSNOTREG
                                         : CoCreateInstance(decoderClass, nullptr, CLSCTX_INPROC_SERVER,
                                                            IidOf<IBaseFilter>(), decoder.PutVoid());
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> sink = ComPtr<IBaseFilter>::Adopt(new CaptionTapSink(tap));
  if (FAILED(hr = graph->AddFilter(decoder.Get(), u"CC Decoder"))) return hr;
  if (FAILED(hr = graph->AddFilter(sink.Get(), u"Caption Tap"))) {
    graph->RemoveFilter(decoder.Get());
    return hr;
  }
  ComPtr<IPin> decoderIn = FirstPin(decoder.Get(), PINDIR_INPUT);
  ComPtr<IPin> decoderOut = FirstPin(decoder.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> sinkIn = FirstPin(sink.Get(), PINDIR_INPUT);
  hr = decoderIn && decoderOut && sinkIn ? graph->ConnectDirect(vbi.Get(), decoderIn.Get(), nullptr) : E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(decoderOut.Get(), sinkIn.Get(), nullptr);
  if (FAILED(hr)) {
    graph->RemoveFilter(sink.Get());
    graph->RemoveFilter(decoder.Get());
  }
  return hr;
}

// Joins each graph that starts to the tap its host hands out.
class CaptionTapObserver : public GraphObserver {
 public:
  void OnGraphStarting(IGraphBuilder* graph) override {
    std::shared_ptr<CaptionTap> tap = CurrentHost()->Captions();
    if (!tap) return;
    tap->OnJoin(Join(graph, tap));
  }
};

}  // namespace

void RegisterCaptionTap() {
  static const auto observer = std::make_shared<CaptionTapObserver>();
  AddGraphObserver(observer);
}

}  // namespace platform::media
