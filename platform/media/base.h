// Building blocks for filters: media-type values, enumerators, samples,
// pins and the filter base.
//
// Who owns what:
// - A BaseFilter owns its pins (they live as long as the filter; a pin's
//   AddRef/Release count on the filter, so a pin handed out keeps its filter
//   alive).
// - A connected output pin holds a reference on the peer input pin and its
//   IMemInputPin; the input pin holds a reference back. Disconnect drops both.
// - Filter state changes (Run/Pause/Stop) come from the graph on the
//   application's thread; Receive comes on streaming threads. Stop on a
//   source returns after its streaming thread has been joined, so after the
//   graph's Stop no thread touches any filter.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/interfaces.h"

namespace platform::media {

using com::ComPtr;
using com::Unknown;

// An AM_MEDIA_TYPE with value semantics (owns its format block).
class MediaType {
 public:
  MediaType() { Clear(); }
  MediaType(const AM_MEDIA_TYPE& mt) { Assign(mt); }
  MediaType(const MediaType& o) { Assign(o.m_mt); }
  MediaType& operator=(const MediaType& o);
  MediaType& operator=(const AM_MEDIA_TYPE& mt);
  ~MediaType();

  const AM_MEDIA_TYPE& Get() const { return m_mt; }
  AM_MEDIA_TYPE* Ptr() { return &m_mt; }
  bool IsValid() const { return m_mt.majortype != GUID_NULL; }

  const VIDEOINFOHEADER* Video() const;  // null unless FORMAT_VideoInfo
  VIDEOINFOHEADER* Video();
  const WAVEFORMATEX* Wave() const;      // null unless FORMAT_WaveFormatEx
  void SetFormat(const GUID& formatType, const void* data, size_t size);
  // The field layout that follows the VIDEOINFOHEADER (and the codec's
  // private data, when biSize counts some), when the block has one.
  std::optional<VideoFieldInfo> Fields() const;
  // Puts `fields` there (replacing one there); video only.
  void SetFields(const VideoFieldInfo& fields);
  // Both fields of an interlaced picture in each sample, line by line.
  bool IsInterlaced() const;
  // Of an interlaced picture: the top field (field 1) was taken first.
  bool TopFieldFirst() const;

  // A CoTaskMemAlloc'ed copy for an out parameter.
  AM_MEDIA_TYPE* Detached() const;
  void CopyTo(AM_MEDIA_TYPE* out) const;

  // Whether `partial` (GUID_NULL fields are wildcards) is satisfied.
  bool Matches(const AM_MEDIA_TYPE& partial) const;

  static MediaType VideoRgb(const GUID& subtype, int width, int height, REFERENCE_TIME frameTime);
  static MediaType Audio(int channels, int rate, int bits);
  // Line-21 caption data: one byte pair per sample.
  static MediaType CaptionPairs();
  bool IsCaptionPairs() const;

 private:
  void Assign(const AM_MEDIA_TYPE& mt);
  void Clear();
  AM_MEDIA_TYPE m_mt;
};

// Bits per pixel of an uncompressed video subtype, 0 when unknown.
int BitsPerPixel(const GUID& subtype);
bool IsRgbSubtype(const GUID& subtype);

HRESULT NewEnumMediaTypes(std::vector<MediaType> types, IEnumMediaTypes** out);

// An enumerator (IEnumPins, IEnumFilters, IEnumMoniker, IEnumMediaTypes,
// ...) over a fixed list; each object handed out carries a reference, each
// media type is a CoTaskMemAlloc'ed copy the caller deletes. Clones share
// the list.
template <class Enum, class Item, class Value = ComPtr<Item>>
class ListEnum : public Unknown<ListEnum<Enum, Item, Value>, Enum> {
 public:
  using List = std::vector<Value>;
  explicit ListEnum(List items) : m_items(std::make_shared<const List>(std::move(items))) {}
  ListEnum(std::shared_ptr<const List> items, size_t pos) : m_items(std::move(items)), m_pos(pos) {}

  HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    ULONG n = 0;
    while (n < count && m_pos < m_items->size()) HandOut((*m_items)[m_pos++], &out[n++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    m_pos = std::min(m_items->size(), m_pos + count);
    return m_pos < m_items->size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_pos = 0;
    return S_OK;
  }
  HRESULT Clone(Enum** out) override {
    if (!out) return E_POINTER;
    *out = new ListEnum(m_items, m_pos);
    return S_OK;
  }

 private:
  static void HandOut(const ComPtr<Item>& object, Item** out) { object.CopyTo(out); }
  static void HandOut(const MediaType& type, AM_MEDIA_TYPE** out) { *out = type.Detached(); }

  std::shared_ptr<const List> m_items;
  size_t m_pos = 0;
};
HRESULT NewEnumPins(std::vector<ComPtr<IPin>> pins, IEnumPins** out);
// The filter's pins, in its own order (none when it cannot list them).
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f);

// A sample over a buffer it owns, or over a lease whose release callback
// runs when the last reference goes.
class MediaSample : public Unknown<MediaSample, IMediaSample> {
 public:
  explicit MediaSample(size_t size);
  MediaSample(BYTE* data, size_t size, std::function<void()> release);
  ~MediaSample() override;

  HRESULT GetPointer(BYTE** buffer) override;
  LONG GetSize() override;
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT SetTime(const REFERENCE_TIME* start, const REFERENCE_TIME* stop) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL discontinuity) override;
  LONG GetActualDataLength() override;
  HRESULT SetActualDataLength(LONG length) override;
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT SetMediaTime(const LONGLONG* start, const LONGLONG* stop) override;
  HRESULT IsSyncPoint() override { return m_syncPoint ? S_OK : S_FALSE; }
  HRESULT SetSyncPoint(BOOL syncPoint) override {
    m_syncPoint = syncPoint != 0;
    return S_OK;
  }

  BYTE* Data() { return m_data; }

 protected:
  // Back to a fresh sample over the same buffer (a pool hands it out again).
  void ResetProperties();

 private:
  std::unique_ptr<BYTE[]> m_own;  // not zero-filled: the producer writes every byte it hands on
  BYTE* m_data;
  size_t m_size;
  size_t m_length;
  std::function<void()> m_release;
  bool m_hasTime = false, m_hasMediaTime = false, m_discontinuity = false, m_syncPoint = true;
  REFERENCE_TIME m_start = 0, m_stop = 0;
  LONGLONG m_mediaStart = 0, m_mediaStop = 0;
};

// A connection's sample pool. Buffers are made when first needed, up to the
// count the pins agreed on, and reused from then on: a sample's last Release
// puts it back on the free list. GetBuffer with AM_GBF_NOWAIT fails at once
// when every buffer is out, so a capture thread drops a frame rather than
// wait. Commit makes (and populates) the first buffers before the stream
// starts, so the first frames cost no allocation or page fault.
class MemAllocator : public Unknown<MemAllocator, IMemAllocator> {
 public:
  MemAllocator();
  ~MemAllocator() override;

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Commit() override;
  HRESULT Decommit() override;
  HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) override;
  HRESULT ReleaseBuffer(IMediaSample*) override { return S_OK; }

  // Buffers made since the pool was created (each one an allocation).
  uint64_t BuffersMade() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> m_pool;
};

class BaseFilter;

// A pin never outlives its filter: its reference count is the filter's.
class BasePin : public IPin, public IPinCategory {
 public:
  BasePin(BaseFilter* filter, PIN_DIRECTION dir, std::u16string name, const GUID& category = GUID_NULL);
  virtual ~BasePin() = default;

  HRESULT QueryInterface(REFIID iid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT EndOfStream() override { return S_OK; }
  HRESULT GetCategory(GUID* category) override;

  // The types this pin proposes, in order of preference.
  virtual std::vector<MediaType> MediaTypes() { return {}; }
  // Whether this pin can work with `mt` (S_OK or a failure code).
  virtual HRESULT CheckMediaType(const MediaType& mt) = 0;
  // Extra interfaces of the pin (IAMStreamConfig, IMemInputPin, ...).
  virtual void* QueryPinInterface(REFIID) { return nullptr; }
  // Called after a connection is made or broken.
  virtual void OnConnected() {}
  virtual void OnDisconnected() {}

  bool IsConnected() const { return static_cast<bool>(m_peer); }
  const MediaType& ConnectionType() const { return m_type; }
  const std::u16string& Name() const { return m_name; }
  PIN_DIRECTION Direction() const { return m_dir; }
  BaseFilter* Filter() const { return m_filter; }
  ComPtr<IPin> Peer() const { return m_peer; }

 protected:
  BaseFilter* m_filter;
  PIN_DIRECTION m_dir;
  std::u16string m_name;
  GUID m_category;
  // Connection state: changed only while the filter is stopped, on the
  // graph's thread.
  ComPtr<IPin> m_peer;
  MediaType m_type;
};

class OutputPin : public BasePin {
 public:
  using BasePin::BasePin;
  HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT Disconnect() override;

  // Delivers a sample to the connected input (streaming thread). S_FALSE
  // when nothing is connected.
  HRESULT Deliver(IMediaSample* sample);
  // Whether the connected input's Receive may block (true when unconnected).
  bool PeerReceiveCanBlock() const;
  void DeliverEndOfStream();

  // A sample from the connection's pool, never waiting (streaming thread):
  // VFW_E_TIMEOUT when every buffer is still held downstream, a failure
  // when the pin has no pool (not connected, or no buffer size).
  HRESULT GetDeliveryBuffer(IMediaSample** sample);
  // Bytes per buffer of a pin that takes its samples from the pool; 0 (the
  // default): the pin passes samples on or makes its own, and the pool
  // stays empty.
  virtual long BufferBytes() { return 0; }
  // Sizes and commits the pool from what the input side may hold (the
  // filter going from stopped to paused), and decommits it (stopped).
  HRESULT Activate();
  void Deactivate();
  IMemAllocator* Allocator() const { return m_allocator.Get(); }

 private:
  HRESULT TryConnect(IPin* receivePin, const MediaType& mt);
  ComPtr<IMemInputPin> m_input;
  ComPtr<IMemAllocator> m_allocator;  // changed only while stopped
};

class InputPin : public BasePin, public IMemInputPin {
 public:
  using BasePin::BasePin;
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }

  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveCanBlock() override;
  void* QueryPinInterface(REFIID iid) override;

 private:
  ComPtr<IMemAllocator> m_allocator;  // the connection's pool; changed only while stopped
};

// A filter's pins, state, graph membership and clock.
class BaseFilter : public IBaseFilter {
 public:
  explicit BaseFilter(const CLSID& clsid);
  virtual ~BaseFilter();

  // IUnknown: the concrete class answers through QueryFilterInterface.
  HRESULT QueryInterface(REFIID iid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  HRESULT EnumPins(IEnumPins** out) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT QueryVendorInfo(LPWSTR* info) override;

  // Interfaces beyond IBaseFilter/IMediaFilter/IUnknown.
  virtual void* QueryFilterInterface(REFIID) { return nullptr; }
  // State hooks, called on the graph's thread with the state lock held.
  virtual HRESULT OnActive() { return S_OK; }    // stopped -> paused
  virtual HRESULT OnRun(REFERENCE_TIME) { return S_OK; }
  virtual void OnInactive() {}                    // -> stopped; joins threads
  // Samples arriving at an input pin (streaming thread).
  virtual HRESULT OnReceive(InputPin*, IMediaSample*) { return S_OK; }
  // Whether OnReceive may block; a filter that never waits says false.
  virtual bool ReceiveCanBlock(InputPin*) { return true; }
  // Buffers an input pin may hold at once beyond the one in Receive: those
  // it queues, and those its outputs pass on and their peers hold.
  virtual long BuffersHeld(InputPin*) { return 2; }
  // Connection of a pin changed (graph thread).
  virtual void OnPinConnected(BasePin*) {}
  virtual void OnPinDisconnected(BasePin*) {}

  FILTER_STATE State() const { return m_state.load(); }
  // The graph the filter is a member of (null when none). Not a reference:
  // use it only while the graph holds the filter.
  IFilterGraph* Graph() const;
  std::u16string Name() const;
  // Current time of the graph's clock (100 ns), or 0 without a clock.
  REFERENCE_TIME ClockTime();
  REFERENCE_TIME StreamStart() const { return m_streamStart.load(); }
  // Reports an event to the graph (any thread).
  void NotifyEvent(long code, LONG_PTR p1 = 0, LONG_PTR p2 = 0);

  std::vector<BasePin*> Pins();

 protected:
  void AddPin(std::unique_ptr<BasePin> pin);

  // Lock order: m_stateLock, then m_pinsLock or m_linkLock (never both).
  std::mutex m_stateLock;  // serialises state changes (graph thread); a filter's hooks run under it
  std::mutex m_pinsLock;   // guards m_pins (pins are added as inputs connect)

 private:
  // Stopped to paused: the output pins' pools, then the filter's own hook.
  HRESULT Activate();

  // Set at construction.
  CLSID m_clsid;
  // Atomic: read on any thread, written under m_stateLock.
  std::atomic<ULONG> m_refs{1};
  std::atomic<FILTER_STATE> m_state{State_Stopped};
  std::atomic<REFERENCE_TIME> m_streamStart{0};
  // Guarded by m_linkLock: set as the filter joins or leaves a graph (graph
  // thread), read by streaming threads (clock time, events) and anyone
  // asking for the filter's name. Held briefly; never across a call out,
  // except the graph's Notify, which only queues.
  mutable std::mutex m_linkLock;
  IFilterGraph* m_graph = nullptr;  // not owned: the graph owns the filter
  std::u16string m_name;
  ComPtr<IReferenceClock> m_clock;
  IMediaEventSink* m_sink = nullptr;  // the graph's; not owned (the graph owns us)
  // Guarded by m_pinsLock.
  std::vector<std::unique_ptr<BasePin>> m_pins;
};

// Creates an object and answers `iid` for CoCreateInstance-style factories.
template <class T>
HRESULT CreateAndQuery(REFIID iid, void** ppv) {
  T* obj = new T();
  HRESULT hr = obj->QueryInterface(iid, ppv);
  obj->Release();
  return hr;
}

// Converters that intelligent connect may insert between two pins, tried in
// registration order; the name is the one the converter gets in the graph.
struct Converter {
  CLSID clsid;
  std::u16string name;
};
void RegisterConverter(const CLSID& clsid, std::u16string name);
std::vector<Converter> Converters();

// Filters found by name through the graph's registered-filter collection
// ("Conexant Crossbar", "CC Decoder", ...), in registration order.
struct RegisteredFilter {
  std::u16string name;
  CLSID clsid;
};
void RegisterNamedFilter(std::u16string name, const CLSID& clsid);
void UnregisterNamedFilter(const std::u16string& name);
std::vector<RegisteredFilter> NamedFilters();

// Devices behind the system device enumerator. Providers are asked in
// order (real cards before the virtual card).
struct DeviceEntry {
  std::u16string friendlyName;
  std::string path;  // where it came from ("/dev/video0", "virtual", ...)
  std::function<HRESULT(IBaseFilter** out)> create;
  std::string why;   // how it got its name, for the user's device list
};
using DeviceProvider = std::function<std::vector<DeviceEntry>()>;
void RegisterDeviceProvider(const GUID& category, int order, std::string id, DeviceProvider provider);
void UnregisterDeviceProvider(const std::string& id);
// The registered host's list when it gives one (host.h), else every
// provider's, in order.
std::vector<DeviceEntry> EnumerateDevices(const GUID& category);

// Told of every graph of the process as it starts and stops, on the thread
// changing its state, while the graph holds its state changes: an observer
// may add filters to the graph or remove them, never change its state.
class GraphObserver {
 public:
  virtual ~GraphObserver() = default;
  // Leaving the stopped state (Run, or Pause), before any filter changes.
  virtual void OnGraphStarting(IGraphBuilder* graph) = 0;
  // Every filter stopped (not told of a graph that is being destroyed).
  virtual void OnGraphStopped(IGraphBuilder*) {}
};
// Each observer once; the registry keeps a reference.
void AddGraphObserver(std::shared_ptr<GraphObserver> observer);
void RemoveGraphObserver(const GraphObserver* observer);
std::vector<std::shared_ptr<GraphObserver>> GraphObservers();

// Registers the built-in classes (graph, builder, enumerator, standard
// filters, devices). Runs when the library loads; `force` registers again
// (after a test removed a class).
void RegisterBuiltInClasses(bool force = false);

}  // namespace platform::media
