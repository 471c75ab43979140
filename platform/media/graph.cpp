// The filter graph manager, its clock and event queue, the registered-filter
// collection, the capture graph builder and the system device enumerator.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/com/fault.h"
#include "platform/media/base.h"

namespace platform::media {
namespace fault = com::fault;

// ---- clock -------------------------------------------------------------------------

namespace {

// Reads the steady clock in nanoseconds and divides by 100 to give REFERENCE_TIME units. For
// example, 1'500'000'000 ns since the clock's epoch becomes 15'000'000, which is 1.5 s at
// kUnitsPerSecond. The value only moves forward, so graph start times and sample times taken from
// it never go backwards.
class SystemClock : public Unknown<SystemClock, IReferenceClock> {
 public:
  HRESULT GetTime(REFERENCE_TIME* t) override {
    if (!t) return E_POINTER;
    auto ns = std::chrono::steady_clock::now().time_since_epoch();
    *t = std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() / 100;
    return S_OK;
  }
};

// Returns the filter that owns `pin`, or an empty pointer when QueryPinInfo fails. Adopt takes
// over the reference that QueryPinInfo puts in info.pFilter, so no AddRef is added here.
ComPtr<IBaseFilter> PinFilter(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

// If QueryDirection fails, `d` keeps PINDIR_INPUT. A pin that cannot report its direction is
// therefore never taken for an output pin by the callers below.
PIN_DIRECTION DirectionOf(IPin* p) {
  PIN_DIRECTION d = PINDIR_INPUT;
  p->QueryDirection(&d);
  return d;
}

// ---- registered-filter collection ---------------------------------------------------

class FilterInfo : public Unknown<FilterInfo, IFilterInfo> {
 public:
  // Wraps a filter that RegFilterInfo::Filter has just created and added to the graph, keeping the
  // name it was added under.
  FilterInfo(ComPtr<IBaseFilter> f, std::u16string name) : m_filter(std::move(f)), m_name(std::move(name)) {}
  HRESULT FindPin(BSTR name, IUnknown** pin) override {
    if (!pin) return E_POINTER;
    // IFilterInfo passes pins as IUnknown**; the filter's FindPin fills it as an IPin**.
    return m_filter->FindPin(name, reinterpret_cast<IPin**>(pin));
  }
  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocString(m_name.c_str());
    return S_OK;
  }
  HRESULT get_VendorInfo(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Filter(IUnknown** filter) override {
    if (!filter) return E_POINTER;
    // The reference copied to the caller is AddRef'd, so the caller releases it and the wrapper
    // keeps its own.
    if (HRESULT hr = fault::Check("IFilterInfo::get_Filter"); FAILED(hr)) return hr;
    *filter = m_filter.Get();
    m_filter->AddRef();
    return S_OK;
  }
  HRESULT get_Pins(IUnknown**) override { return E_NOTIMPL; }
  HRESULT get_IsFileSource(LONG* v) override {
    if (!v) return E_POINTER;
    *v = 0;
    return S_OK;
  }
  HRESULT get_Filename(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Filename(BSTR) override { return E_NOTIMPL; }

 private:
  ComPtr<IBaseFilter> m_filter;
  std::u16string m_name;
};

class RegFilterInfo : public Unknown<RegFilterInfo, IRegFilterInfo> {
 public:
  // Holds the graph so that Filter() can add the created filter to it later; `entry` supplies the
  // CLSID and display name.
  RegFilterInfo(ComPtr<IGraphBuilder> graph, RegisteredFilter entry) : m_graph(std::move(graph)), m_entry(std::move(entry)) {}
  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocString(m_entry.name.c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Filter(IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = fault::Check("IRegFilterInfo::Filter"); FAILED(hr)) return hr;
    ComPtr<IBaseFilter> f;
    // Creates a fresh instance on each call and adds it to the graph under the entry's name. A
    // creation or AddFilter failure returns that HRESULT and leaves *out null.
    HRESULT hr = CoCreateInstance(m_entry.clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(), f.PutVoid());
    if (FAILED(hr)) return hr;
    hr = m_graph->AddFilter(f.Get(), m_entry.name.c_str());
    if (FAILED(hr)) return hr;
    *out = static_cast<IFilterInfo*>(new FilterInfo(f, m_entry.name));
    return S_OK;
  }

 private:
  ComPtr<IGraphBuilder> m_graph;
  RegisteredFilter m_entry;
};

class Collection : public Unknown<Collection, IAMCollection> {
 public:
  // A fixed snapshot of items; get_Count and Item read it without locking because it never changes
  // after construction.
  explicit Collection(std::vector<ComPtr<IUnknown>> items) : m_items(std::move(items)) {}
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(m_items.size());
    return S_OK;
  }
  HRESULT Item(long index, IUnknown** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    // Valid indexes are 0 to size-1. With 3 items, index 3 or -1 gives E_INVALIDARG and *item
    // stays null.
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    // CopyTo hands the caller its own reference; the collection keeps its own.
    m_items[index].CopyTo(item);
    return S_OK;
  }
  HRESULT get__NewEnum(IUnknown**) override { return E_NOTIMPL; }

 private:
  std::vector<ComPtr<IUnknown>> m_items;
};

// ---- the graph -----------------------------------------------------------------------

class FilterGraph : public Unknown<FilterGraph, IGraphBuilder, IMediaControl, IMediaEventEx, IMediaEventSink> {
 public:
  // The clock is created once per graph. AddFilter gives it to every filter that joins, and Run
  // reads it to choose the start time.
  FilterGraph() : m_clock(com::MakeObject<SystemClock>()) {}
  // Stops in sources-first order without telling observers. It then disconnects every pin of every
  // member filter and detaches each filter from the clock and from this graph, so no filter is
  // left pointing at a graph that is going away.
  ~FilterGraph() override {
    StopAll(/*tell=*/false);
    for (auto& e : m_filters) {
      for (auto& p : PinsOf(e.filter.Get())) p->Disconnect();
      e.filter->SetSyncSource(nullptr);
      e.filter->JoinFilterGraph(nullptr, nullptr);
    }
  }

  // Answers for the base interfaces IFilterGraph and IMediaEvent, which are not in the class's
  // interface list. The cast goes through IGraphBuilder and IMediaEventEx so the returned pointer
  // is the correct one for that interface. Any other IID gives nullptr.
  void* QueryExtra(REFIID iid) {
    if (iid == IFilterGraph::kIid) return static_cast<IFilterGraph*>(static_cast<IGraphBuilder*>(this));
    if (iid == IMediaEvent::kIid) return static_cast<IMediaEvent*>(static_cast<IMediaEventEx*>(this));
    return nullptr;
  }

  // IFilterGraph
  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
    if (!filter) return E_POINTER;
    if (HRESULT hr = fault::Check("IGraphBuilder::AddFilter"); FAILED(hr)) return hr;
    // A filter joins between state changes: it takes the graph's state as
    // it stands, and no change is halfway through its list.
    std::lock_guard control(m_controlMutex);
    // Lock order is m_controlMutex then m_mutex, which matches the order documented at the fields.
    std::lock_guard lock(m_mutex);
    // Duplicates are found by pointer identity: adding the same filter object twice fails even
    // under a different name.
    for (auto& e : m_filters)
      if (e.filter.Get() == filter) return VFW_E_DUPLICATE_NAME;
    std::u16string base = name && *name ? std::u16string(name) : ClassDefaultName(filter);
    std::u16string unique = base;
    // Appends " %04d" until the name is free. A second filter named "Capture" becomes "Capture
    // 0001", and a third becomes "Capture 0002".
    for (int i = 1; NameTaken(unique); ++i) {
      char16_t suffix[16];
      char buf[16];
      std::snprintf(buf, sizeof buf, " %04d", i);
      for (int k = 0; k < 16; ++k) suffix[k] = static_cast<char16_t>(buf[k]);
      unique = base + suffix;
    }
    // The filter joins before it is recorded, so a refusal from JoinFilterGraph leaves m_filters
    // unchanged.
    HRESULT hr = filter->JoinFilterGraph(this, unique.c_str());
    if (FAILED(hr)) return hr;
    filter->SetSyncSource(m_clock.Get());
    m_filters.push_back({ComPtr<IBaseFilter>::Ref(filter), unique});
    // A filter added while the graph is paused or running is brought to the same state. When
    // running it is given the graph's m_start, so its timestamps line up with the filters already
    // running.
    if (m_state != State_Stopped) {
      filter->Pause();
      if (m_state == State_Running) filter->Run(m_start);
    }
    // A name the caller chose that had to change is reported; a generated one is not.
    return unique == base || !name || !*name ? S_OK : 0x00040237;  // VFW_S_DUPLICATE_NAME
  }

  HRESULT RemoveFilter(IBaseFilter* filter) override {
    if (!filter) return E_POINTER;
    if (HRESULT hr = fault::Check("IGraphBuilder::RemoveFilter"); FAILED(hr)) return hr;
    // Erasing under m_mutex and working outside it keeps m_mutex held only briefly. `held` keeps
    // the filter alive after its entry is gone.
    std::lock_guard control(m_controlMutex);  // as AddFilter: never halfway through a state change
    ComPtr<IBaseFilter> held;
    {
      std::lock_guard lock(m_mutex);
      auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](auto& e) { return e.filter.Get() == filter; });
      if (it == m_filters.end()) return VFW_E_NOT_FOUND;
      held = it->filter;
      m_filters.erase(it);
    }
    // Stops the filter before its connections go. Both ends of each connected pin are then
    // disconnected, so the peer in another filter is not left pointing at this one.
    held->Stop();
    for (auto& p : PinsOf(held.Get())) {
      ComPtr<IPin> peer;
      if (SUCCEEDED(p->ConnectedTo(peer.Put())) && peer) {
        peer->Disconnect();
        p->Disconnect();
      }
    }
    held->SetSyncSource(nullptr);
    held->JoinFilterGraph(nullptr, nullptr);
    return S_OK;
  }

  HRESULT EnumFilters(IEnumFilters** out) override {
    if (!out) return E_POINTER;
    std::vector<ComPtr<IBaseFilter>> list;
    {
      std::lock_guard lock(m_mutex);
      // Copies the list under the lock; the enumerator walks this copy, so later additions or
      // removals do not affect it.
      for (auto& e : m_filters) list.push_back(e.filter);
    }
    *out = new ListEnum<IEnumFilters, IBaseFilter>(std::move(list));
    return S_OK;
  }

  HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
    if (!name || !filter) return E_POINTER;
    *filter = nullptr;
    if (HRESULT hr = fault::Check("IGraphBuilder::FindFilterByName"); FAILED(hr)) return hr;
    std::lock_guard lock(m_mutex);
    // Names are compared exactly; they are unique because AddFilter adds suffixes.
    for (auto& e : m_filters)
      if (e.name == name) {
        e.filter.CopyTo(filter);
        return S_OK;
      }
    return VFW_E_NOT_FOUND;
  }

  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override {
    if (!out || !in) return E_POINTER;
    if (HRESULT hr = fault::Check("IGraphBuilder::ConnectDirect"); FAILED(hr)) return hr;
    return DirectConnect(out, in, mt);
  }

  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }

  HRESULT Disconnect(IPin* pin) override {
    if (!pin) return E_POINTER;
    if (HRESULT hr = fault::Check("IGraphBuilder::Disconnect"); FAILED(hr)) return hr;
    return pin->Disconnect();
  }

  // Every filter already receives the graph's clock in AddFilter, so there is nothing to choose
  // here.
  HRESULT SetDefaultSyncSource() override { return S_OK; }

  // IGraphBuilder
  HRESULT Connect(IPin* out, IPin* in) override {
    if (!out || !in) return E_POINTER;
    if (HRESULT hr = fault::Check("IGraphBuilder::Connect"); FAILED(hr)) return hr;
    if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    // Only S_OK counts as success, here and in the converter loop; any other success code moves on
    // to the next attempt.
    if (DirectConnect(out, in, nullptr) == S_OK) return S_OK;
    // For each converter class, one instance is created and added. The first input pin that
    // accepts `out` is tried against every output pin of the converter into `in`. If no output pin
    // connects, the input connection is undone and the converter is removed before the next class
    // is tried.
    for (const Converter& c : Converters()) {
      ComPtr<IBaseFilter> conv;
      if (FAILED(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(), conv.PutVoid())))
        continue;
      if (FAILED(AddFilter(conv.Get(), c.name.c_str()))) continue;
      bool joined = false;
      for (auto& cin : PinsOf(conv.Get())) {
        if (DirectionOf(cin.Get()) != PINDIR_INPUT || DirectConnect(out, cin.Get(), nullptr) != S_OK) continue;
        for (auto& cout : PinsOf(conv.Get())) {
          if (DirectionOf(cout.Get()) == PINDIR_OUTPUT && DirectConnect(cout.Get(), in, nullptr) == S_OK) {
            joined = true;
            break;
          }
        }
        if (!joined) {
          out->Disconnect();
          cin->Disconnect();
        }
        // Only the first input pin that accepted `out` is tried; the other inputs of the same
        // converter are not.
        break;
      }
      if (joined) return S_OK;
      RemoveFilter(conv.Get());
    }
    return VFW_E_CANNOT_CONNECT;
  }

  HRESULT Render(IPin* out) override {
    if (!out) return E_POINTER;
    if (HRESULT hr = fault::Check("IGraphBuilder::Render"); FAILED(hr)) return hr;
    if (DirectionOf(out) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    ComPtr<IPin> peer;
    // An output pin that already has a peer is refused, not reconnected.
    if (SUCCEEDED(out->ConnectedTo(peer.Put())) && peer) return VFW_E_ALREADY_CONNECTED;
    ComPtr<IBaseFilter> renderer;
    // The renderer is always CLSID_VideoRenderer. Connect may insert a converter between it and
    // `out`; if none fits, the renderer is removed again.
    HRESULT hr = CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(),
                                  renderer.PutVoid());
    if (FAILED(hr)) return VFW_E_CANNOT_RENDER;
    if (FAILED(AddFilter(renderer.Get(), u"Video Renderer"))) return VFW_E_CANNOT_RENDER;
    for (auto& in : PinsOf(renderer.Get())) {
      if (DirectionOf(in.Get()) == PINDIR_INPUT && Connect(out, in.Get()) == S_OK) return S_OK;
    }
    RemoveFilter(renderer.Get());
    return VFW_E_CANNOT_RENDER;
  }

  // IMediaControl
  HRESULT Run() override {
    if (HRESULT hr = fault::Check("IMediaControl::Run"); FAILED(hr)) return hr;
    std::lock_guard control(m_controlMutex);
    // Run from running does nothing. From paused it skips the pause pass, and from stopped it
    // first pauses every filter, sinks first.
    const long state = CurrentState();
    if (state == State_Running) return S_OK;
    // Observers (a caption branch, ...) change the graph before any filter
    // leaves stopped.
    if (state == State_Stopped) TellStarting();
    // Sinks first means each downstream filter is ready before anything upstream starts delivering
    // to it.
    auto order = Ordered(/*sinksFirst=*/true);
    if (state == State_Stopped) {
      for (auto& f : order) {
        HRESULT hr = f->Pause();
        if (FAILED(hr)) {
          // A Pause failure stops all filters again, sources first. The recorded state is still
          // Stopped, so nothing else needs resetting.
          StopList(Ordered(false));
          return hr;
        }
      }
    }
    REFERENCE_TIME now = 0;
    m_clock->GetTime(&now);
    // Every filter's Run is called before the stream's time 0, a millisecond
    // ahead (the calls take microseconds). A filter whose thread gets going
    // later only finds its first samples due at once: live sources place
    // them on the clock from `start`, not from when they began.
    const REFERENCE_TIME start = now + 10'000;
    for (auto& f : order) {
      HRESULT hr = f->Run(start);
      if (FAILED(hr)) {
        // A Run failure stops every filter and records Stopped even when the graph was paused
        // before.
        StopList(Ordered(false));
        SetState(State_Stopped);
        return hr;
      }
    }
    // m_start is recorded with the state; AddFilter reads it to run filters that join later.
    SetState(State_Running, start);
    return S_OK;
  }

  HRESULT Pause() override {
    if (HRESULT hr = fault::Check("IMediaControl::Pause"); FAILED(hr)) return hr;
    std::lock_guard control(m_controlMutex);
    if (CurrentState() == State_Stopped) TellStarting();  // as in Run: a later Run starts from paused
    // Filters are paused sinks first, in the same order Run uses. The state becomes Paused only if
    // every filter accepted.
    for (auto& f : Ordered(true)) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) return hr;
    }
    SetState(State_Paused);
    return S_OK;
  }

  HRESULT Stop() override {
    if (HRESULT hr = fault::Check("IMediaControl::Stop"); FAILED(hr)) return hr;
    StopAll();
    return S_OK;
  }

  HRESULT StopWhenReady() override {
    if (HRESULT hr = fault::Check("IMediaControl::StopWhenReady"); FAILED(hr)) return hr;
    // Behaves exactly like Stop: the filters are stopped at once.
    StopAll();
    return S_OK;
  }

  // The timeout is ignored; the state is returned at once with S_OK.
  HRESULT GetState(LONG, long* state) override {
    if (!state) return E_POINTER;
    *state = CurrentState();
    return S_OK;
  }
  HRESULT RenderFile(BSTR) override { return E_NOTIMPL; }
  HRESULT AddSourceFilter(BSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT get_FilterCollection(IUnknown**) override { return E_NOTIMPL; }

  HRESULT get_RegFilterCollection(IUnknown** collection) override {
    if (!collection) return E_POINTER;
    *collection = nullptr;
    if (HRESULT hr = fault::Check("IMediaControl::get_RegFilterCollection"); FAILED(hr)) return hr;
    std::vector<ComPtr<IUnknown>> items;
    // Each entry holds its own reference to this graph, so a filter created from the collection
    // can be added even after the caller releases the graph.
    auto self = ComPtr<IGraphBuilder>::Ref(this);
    for (auto& f : NamedFilters())
      items.push_back(ComPtr<IUnknown>::Adopt(static_cast<IRegFilterInfo*>(new RegFilterInfo(self, f))));
    *collection = static_cast<IAMCollection*>(new Collection(std::move(items)));
    return S_OK;
  }

  // IMediaEvent(Ex)
  HRESULT GetEventHandle(OAEVENT*) override { return E_NOTIMPL; }
  HRESULT GetEvent(long* code, LONG_PTR* p1, LONG_PTR* p2, long timeoutMs) override {
    if (!code || !p1 || !p2) return E_POINTER;
    if (HRESULT hr = fault::Check("IMediaEvent::GetEvent"); FAILED(hr)) return hr;
    std::unique_lock lock(m_eventMutex);
    // A timeout of 0 never waits, and a negative timeout waits with no limit. Either way, E_ABORT
    // means the queue was still empty.
    if (m_events.empty() && timeoutMs != 0) {
      if (timeoutMs < 0) m_eventCv.wait(lock, [&] { return !m_events.empty(); });
      else m_eventCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_events.empty(); });
    }
    if (m_events.empty()) return E_ABORT;
    auto e = m_events.front();
    m_events.pop_front();
    *code = e.code;
    *p1 = e.p1;
    *p2 = e.p2;
    return S_OK;
  }
  HRESULT WaitForCompletion(long, long*) override { return E_NOTIMPL; }
  HRESULT CancelDefaultHandling(long) override { return S_OK; }
  HRESULT RestoreDefaultHandling(long) override { return S_OK; }
  HRESULT FreeEventParams(long, LONG_PTR, LONG_PTR) override { return S_OK; }
  HRESULT SetNotifyWindow(OAHWND, long, LONG_PTR) override { return S_OK; }
  HRESULT SetNotifyFlags(long) override { return S_OK; }
  HRESULT GetNotifyFlags(long* flags) override {
    if (!flags) return E_POINTER;
    *flags = 0;
    return S_OK;
  }

  // IMediaEventSink
  HRESULT Notify(long code, LONG_PTR p1, LONG_PTR p2) override {
    {
      std::lock_guard lock(m_eventMutex);
      // The queue holds at most 1000 events. Later events are dropped until the application takes
      // some, and S_OK is still returned.
      if (m_events.size() < 1000) m_events.push_back({code, p1, p2});
    }
    // Notifying outside the lock lets a woken GetEvent take m_eventMutex straight away.
    m_eventCv.notify_all();
    return S_OK;
  }

 private:
  struct Entry {
    ComPtr<IBaseFilter> filter;
    std::u16string name;
  };
  struct Event {
    long code;
    LONG_PTR p1, p2;
  };

  // QueryFilterInfo gives a reference to the filter's graph in pGraph, which is released here.
  // With no name reported, "Filter" is used, so unnamed filters become "Filter", "Filter 0001" and
  // so on.
  static std::u16string ClassDefaultName(IBaseFilter* f) {
    FILTER_INFO info{};
    std::u16string n;
    if (SUCCEEDED(f->QueryFilterInfo(&info))) {
      n = info.achName;
      if (info.pGraph) info.pGraph->Release();
    }
    return n.empty() ? u"Filter" : n;
  }

  // Called from AddFilter with m_mutex held.
  bool NameTaken(const std::u16string& n) const {
    for (auto& e : m_filters)
      if (e.name == n) return true;
    return false;
  }

  // Both the public ConnectDirect and the steps inside Connect check directions first, so a
  // reversed pair fails before the pin is asked.
  HRESULT DirectConnect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
    if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    return out->Connect(in, mt);
  }

  // Filters from sources downstream (or the reverse): a source's Stop joins
  // its streaming thread before anything downstream of it stops.
  std::vector<ComPtr<IBaseFilter>> Ordered(bool sinksFirst) {
    // The list is copied under m_mutex and the pins are walked without it, because asking pins for
    // peers may take the filters' own locks.
    std::vector<ComPtr<IBaseFilter>> all;
    {
      std::lock_guard lock(m_mutex);
      for (auto& e : m_filters) all.push_back(e.filter);
    }
    std::map<IBaseFilter*, int> depth;
    // Longest path from a source: repeat relaxation (graphs are small).
    for (auto& f : all) depth[f.Get()] = 0;
    // Each round raises a filter's depth to one more than an upstream filter's. With A -> B -> C,
    // the depths settle at 0, 1 and 2. Stopping after all.size() rounds bounds the work even if
    // connections form a loop.
    for (size_t round = 0; round < all.size(); ++round) {
      bool changed = false;
      for (auto& f : all) {
        for (auto& p : PinsOf(f.Get())) {
          if (DirectionOf(p.Get()) != PINDIR_OUTPUT) continue;
          ComPtr<IPin> peer;
          if (FAILED(p->ConnectedTo(peer.Put())) || !peer) continue;
          auto down = PinFilter(peer.Get());
          // Peers owned by filters outside this graph have no depth entry and are ignored.
          if (down && depth.count(down.Get()) && depth[down.Get()] < depth[f.Get()] + 1) {
            depth[down.Get()] = depth[f.Get()] + 1;
            changed = true;
          }
        }
      }
      if (!changed) break;
    }
    // A stable sort keeps filters of equal depth in the order they were added. With sinksFirst the
    // order above is C, B, A; otherwise it is A, B, C.
    std::stable_sort(all.begin(), all.end(), [&](auto& a, auto& b) {
      return sinksFirst ? depth[a.Get()] > depth[b.Get()] : depth[a.Get()] < depth[b.Get()];
    });
    return all;
  }

  void StopList(const std::vector<ComPtr<IBaseFilter>>& list) {
    // A failing Stop does not halt the pass; every filter in the list is asked.
    for (auto& f : list) f->Stop();
  }

  // `tell`: observers hear of a graph that stopped (not of one being
  // destroyed: it cannot be handed out any more).
  void StopAll(bool tell = true) {
    std::lock_guard control(m_controlMutex);
    // Observers hear OnGraphStopped only when the graph actually moved out of paused or running. A
    // Stop on a stopped graph still stops every filter but tells no one.
    const bool wasStopped = CurrentState() == State_Stopped;
    StopList(Ordered(false));
    SetState(State_Stopped);
    if (tell && !wasStopped)
      for (auto& o : GraphObservers()) o->OnGraphStopped(this);
  }

  void TellStarting() {
    for (auto& o : GraphObservers()) o->OnGraphStarting(this);
  }

  // Reads m_state under m_mutex so that threads other than the one changing state see a consistent
  // value.
  long CurrentState() {
    std::lock_guard lock(m_mutex);
    return m_state;
  }
  void SetState(long state, REFERENCE_TIME start = 0) {
    std::lock_guard lock(m_mutex);
    m_state = state;
    // m_start changes only on entry to running, so Pause and Stop keep the last start time.
    if (state == State_Running) m_start = start;
  }

  // Lock order: m_controlMutex, then m_mutex, then a filter's own locks.
  //
  // Changes to the graph, one at a time: a state change holds it across
  // every filter's transition, a filter joining or leaving holds it too.
  // Recursive: observers told of a start add filters from inside Run.
  std::recursive_mutex m_controlMutex;
  // Guarded by m_mutex, held only briefly (any thread reads: GetState,
  // EnumFilters, a filter's thread finding its peers); written with
  // m_controlMutex held as well.
  std::mutex m_mutex;
  // Kept in insertion order, which Ordered uses to break ties between equal depths.
  std::vector<Entry> m_filters;
  long m_state = State_Stopped;
  REFERENCE_TIME m_start = 0;  // of the running state
  // Set at construction, never changed.
  ComPtr<SystemClock> m_clock;
  // Guarded by m_eventMutex: filters post from their threads, the
  // application takes.
  std::mutex m_eventMutex;
  // Signalled by Notify; GetEvent waits on it for the queue to become non-empty.
  std::condition_variable m_eventCv;
  std::deque<Event> m_events;
};

// ---- capture graph builder ---------------------------------------------------------

class CaptureGraphBuilder : public Unknown<CaptureGraphBuilder, ICaptureGraphBuilder> {
 public:
  HRESULT SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    if (HRESULT hr = fault::Check("ICaptureGraphBuilder::SetFiltergraph"); FAILED(hr)) return hr;
    // A builder takes one graph for its lifetime; a second SetFiltergraph gives E_UNEXPECTED.
    if (m_graph) return E_UNEXPECTED;
    m_graph = ComPtr<IGraphBuilder>::Ref(graph);
    return S_OK;
  }
  HRESULT GetFiltergraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    m_graph.CopyTo(graph);
    return m_graph ? S_OK : E_UNEXPECTED;
  }
  HRESULT SetOutputFileName(const GUID*, LPCWSTR, IBaseFilter**, IUnknown**) override { return E_NOTIMPL; }

  HRESULT FindInterface(const GUID* category, IBaseFilter* filter, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = fault::Check("ICaptureGraphBuilder::FindInterface"); FAILED(hr)) return hr;
    if (!filter) return E_POINTER;
    std::vector<ComPtr<IPin>> starts;
    // With no category the search checks the filter itself, then its pins, then everything
    // downstream of its output pins. With a category only pins reporting that category are
    // checked, and E_FAIL means the filter has none.
    if (!category) {
      if (SUCCEEDED(filter->QueryInterface(iid, out))) return S_OK;
      for (auto& p : PinsOf(filter)) {
        if (SUCCEEDED(p->QueryInterface(iid, out))) return S_OK;
        if (DirectionOf(p.Get()) == PINDIR_OUTPUT) starts.push_back(p);
      }
    } else {
      for (auto& p : PinsOf(filter)) {
        ComPtr<IPinCategory> cat;
        GUID g{};
        if (SUCCEEDED(p.As(&cat)) && SUCCEEDED(cat->GetCategory(&g)) && g == *category) {
          if (SUCCEEDED(p->QueryInterface(iid, out))) return S_OK;
          starts.push_back(p);
        }
      }
      if (starts.empty()) return E_FAIL;
    }
    // Breadth first downstream from the starting pins.
    std::set<IBaseFilter*> seen{filter};
    std::deque<ComPtr<IPin>> queue(starts.begin(), starts.end());
    while (!queue.empty()) {
      auto pin = queue.front();
      queue.pop_front();
      ComPtr<IPin> peer;
      if (FAILED(pin->ConnectedTo(peer.Put())) || !peer) continue;
      // Checked in order at each step: the peer input pin, then its filter, then that filter's
      // pins. The first interface found ends the search.
      if (SUCCEEDED(peer->QueryInterface(iid, out))) return S_OK;
      auto down = PinFilter(peer.Get());
      if (!down || !seen.insert(down.Get()).second) continue;
      if (SUCCEEDED(down->QueryInterface(iid, out))) return S_OK;
      for (auto& p : PinsOf(down.Get())) {
        if (SUCCEEDED(p->QueryInterface(iid, out))) return S_OK;
        if (DirectionOf(p.Get()) == PINDIR_OUTPUT) queue.push_back(p);
      }
    }
    return E_NOINTERFACE;
  }

  HRESULT RenderStream(const GUID* category, IUnknown* source, IBaseFilter* compressor,
                       IBaseFilter* renderer) override {
    if (HRESULT hr = fault::Check("ICaptureGraphBuilder::RenderStream"); FAILED(hr)) return hr;
    if (!m_graph) return E_UNEXPECTED;
    if (!source) return E_POINTER;
    ComPtr<IPin> pin;
    // `source` may be a pin or a filter. For a filter, the first output pin that matches the
    // category and whose ConnectedTo fails, meaning it has no peer yet, is taken.
    if (FAILED(source->QueryInterface(IidOf<IPin>(), pin.PutVoid()))) {
      ComPtr<IBaseFilter> f;
      if (FAILED(source->QueryInterface(IidOf<IBaseFilter>(), f.PutVoid()))) return E_INVALIDARG;
      for (auto& p : PinsOf(f.Get())) {
        if (DirectionOf(p.Get()) != PINDIR_OUTPUT) continue;
        ComPtr<IPinCategory> cat;
        GUID g{};
        bool match = !category || (SUCCEEDED(p.As(&cat)) && SUCCEEDED(cat->GetCategory(&g)) && g == *category);
        ComPtr<IPin> peer;
        if (match && FAILED(p->ConnectedTo(peer.Put()))) {
          pin = p;
          break;
        }
      }
      if (!pin) return E_FAIL;
    }
    if (DirectionOf(pin.Get()) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    ComPtr<IPin> current = pin;
    // With a compressor, the stream goes into it and continues from its first free output. Without
    // a renderer, the graph's Render picks one.
    if (compressor) {
      HRESULT hr = ConnectToFilter(current.Get(), compressor);
      if (FAILED(hr)) return hr;
      current = FirstFreeOutput(compressor);
      if (!current) return E_FAIL;
    }
    if (renderer) return ConnectToFilter(current.Get(), renderer);
    return m_graph->Render(current.Get());
  }

 private:
  // Uses the graph's Connect, so a converter may be placed between `out` and the first free input
  // pin of `f` that accepts.
  HRESULT ConnectToFilter(IPin* out, IBaseFilter* f) {
    for (auto& p : PinsOf(f)) {
      ComPtr<IPin> peer;
      if (DirectionOf(p.Get()) == PINDIR_INPUT && FAILED(p->ConnectedTo(peer.Put())) &&
          m_graph->Connect(out, p.Get()) == S_OK)
        return S_OK;
    }
    return VFW_E_CANNOT_CONNECT;
  }
  static ComPtr<IPin> FirstFreeOutput(IBaseFilter* f) {
    for (auto& p : PinsOf(f)) {
      ComPtr<IPin> peer;
      if (DirectionOf(p.Get()) == PINDIR_OUTPUT && FAILED(p->ConnectedTo(peer.Put()))) return p;
    }
    return {};
  }
  ComPtr<IGraphBuilder> m_graph;
};

// ---- system device enumerator -----------------------------------------------------------

class PropertyBag : public Unknown<PropertyBag, IPropertyBag> {
 public:
  PropertyBag(std::u16string name, std::string path) : m_name(std::move(name)), m_path(std::move(path)) {}
  // Only "FriendlyName" and "DevicePath" are known; any other key gives E_INVALIDARG and leaves
  // `value` untouched.
  HRESULT Read(LPCWSTR name, VARIANT* value, IUnknown*) override {
    if (!name || !value) return E_POINTER;
    if (HRESULT hr = fault::Check("IPropertyBag::Read"); FAILED(hr)) return hr;
    std::u16string key(name);
    if (key == u"FriendlyName") {
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(m_name.c_str());
      return S_OK;
    }
    if (key == u"DevicePath") {
      value->vt = VT_BSTR;
      // The device path is kept as UTF-8 and converted to UTF-16 on each read.
      value->bstrVal = SysAllocString(com::ToUtf16(m_path).c_str());
      return S_OK;
    }
    return E_INVALIDARG;
  }
  // The bag is read-only; writes are refused with E_ACCESSDENIED.
  HRESULT Write(LPCWSTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  std::u16string m_name;
  std::string m_path;
};

class DeviceMoniker : public Unknown<DeviceMoniker, IMoniker> {
 public:
  explicit DeviceMoniker(DeviceEntry entry) : m_entry(std::move(entry)) {}
  HRESULT BindToObject(IUnknown*, IMoniker*, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = fault::Check("IMoniker::BindToObject"); FAILED(hr)) return hr;
    ComPtr<IBaseFilter> f;
    // Each bind calls the entry's create function, so each call gives a new filter object; a
    // success that yields no filter becomes E_FAIL.
    HRESULT hr = m_entry.create(f.Put());
    if (FAILED(hr)) return hr;
    if (!f) return E_FAIL;
    return f->QueryInterface(iid, out);
  }
  HRESULT BindToStorage(IUnknown*, IMoniker*, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = fault::Check("IMoniker::BindToStorage"); FAILED(hr)) return hr;
    // A new bag is made on each call from the entry's name and path.
    auto bag = com::MakeObject<PropertyBag>(m_entry.friendlyName, m_entry.path);
    return bag->QueryInterface(iid, out);
  }
  HRESULT GetDisplayName(IUnknown*, IMoniker*, LPWSTR* name) override {
    if (!name) return E_POINTER;
    auto s = com::ToUtf16(m_entry.path);
    // The display name is the device path in a CoTaskMemAlloc'ed buffer that the caller frees,
    // copied together with its terminator.
    auto* w = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    std::memcpy(w, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    *name = w;
    return S_OK;
  }

 private:
  DeviceEntry m_entry;
};

class SystemDeviceEnum : public Unknown<SystemDeviceEnum, ICreateDevEnum> {
 public:
  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A check result of S_FALSE is passed straight back with *out still null, the same as having
    // no devices.
    if (HRESULT hr = fault::Check("ICreateDevEnum::CreateClassEnumerator"); FAILED(hr) || hr == S_FALSE) return hr;
    std::vector<ComPtr<IMoniker>> list;
    for (auto& d : EnumerateDevices(category))
      list.push_back(ComPtr<IMoniker>::Adopt(new DeviceMoniker(std::move(d))));
    // With no devices in the category, the result is S_FALSE and no enumerator is returned.
    if (list.empty()) return S_FALSE;
    *out = new ListEnum<IEnumMoniker, IMoniker>(std::move(list));
    return S_OK;
  }
};

}  // namespace

// Makes the three graph classes creatable by CLSID through the platform's class registry.
void RegisterGraphClasses() {
  com::RegisterClass(CLSID_FilterGraph, "Filter Graph", CreateAndQuery<FilterGraph>);
  com::RegisterClass(CLSID_CaptureGraphBuilder, "Capture Graph Builder", CreateAndQuery<CaptureGraphBuilder>);
  com::RegisterClass(CLSID_SystemDeviceEnum, "System Device Enumerator", CreateAndQuery<SystemDeviceEnum>);
}

}  // namespace platform::media

// ---- free functions ---------------------------------------------------------------------

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  // Frees only what the structure owns, not the structure itself. The fields are reset, so a
  // second call frees nothing.
  CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// Null is accepted. The structure is freed with CoTaskMemFree, so it must come from
// CoTaskMemAlloc, as CreateMediaType's result does.
void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

// Copies every field, then gives `dst` its own format block. A VIDEOINFOHEADER type with cbFormat
// 88 gets a new 88-byte block. pUnk is not carried over, so the copy holds no reference.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
  if (!dst || !src) return E_POINTER;
  *dst = *src;
  dst->pUnk = nullptr;
  // A size without a block, or a block without a size, is copied as no format at all: both fields
  // end up zero.
  if (src->cbFormat && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (!dst->pbFormat) return E_OUTOFMEMORY;
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
  }
  return S_OK;
}

// The structure and its format block both come from CoTaskMemAlloc, so DeleteMediaType frees the
// result. A null `src` or a failed allocation returns nullptr.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  // On a failed copy the structure is freed here; the caller gets nullptr and owns nothing.
  if (FAILED(CopyMediaType(mt, src))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}
