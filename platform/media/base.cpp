/*
 * Carries the base classes that filters build on: media types that own their format blocks, sample
 * enumerators, media samples and a pooled allocator, input and output pins, and the filter's state
 * machine. An output pin connects by trying types against a receiving input pin, takes that
 * input's allocator, and on Activate sizes and commits it; samples are then taken with GetBuffer,
 * delivered through Receive, and go back to the pool on their last Release. The filter state lock
 * orders Stop, Pause and Run; pins share the filter's reference count, and the pin list and graph
 * links have locks of their own.
 */
#include "platform/media/base.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "platform/com/fault.h"

namespace platform::media {

// ---- media types -------------------------------------------------------------

void MediaType::Clear() {
  // Zeroing drops the pointer without freeing it, so callers free pbFormat first or call this only
  // on a type that owns nothing.
  m_mt = AM_MEDIA_TYPE{};
}

// Copies every field but takes no reference on pUnk and gives this type its own copy of the format
// block. A count without a block, or a block without a count, leaves no format.
void MediaType::Assign(const AM_MEDIA_TYPE& mt) {
  m_mt = mt;
  m_mt.pUnk = nullptr;
  m_mt.pbFormat = nullptr;
  m_mt.cbFormat = 0;
  if (mt.cbFormat && mt.pbFormat) {
    m_mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mt.cbFormat));
    std::memcpy(m_mt.pbFormat, mt.pbFormat, mt.cbFormat);
    m_mt.cbFormat = mt.cbFormat;
  }
}

MediaType& MediaType::operator=(const MediaType& o) {
  // Goes through the AM_MEDIA_TYPE assignment, so the format block is copied rather than shared.
  if (this != &o) *this = o.m_mt;
  return *this;
}

MediaType& MediaType::operator=(const AM_MEDIA_TYPE& mt) {
  // Copy-and-swap: the new block is made before the old one goes, and the temporary's destructor
  // frees the old block.
  if (&mt == &m_mt) return *this;
  MediaType copy(mt);
  std::swap(m_mt, copy.m_mt);
  return *this;
}

MediaType::~MediaType() { CoTaskMemFree(m_mt.pbFormat); }

const VIDEOINFOHEADER* MediaType::Video() const {
  // Null unless the type says VideoInfo and the block is at least a whole VIDEOINFOHEADER, so
  // callers may read every field of the result.
  if (m_mt.formattype != FORMAT_VideoInfo || m_mt.cbFormat < sizeof(VIDEOINFOHEADER) || !m_mt.pbFormat) return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(m_mt.pbFormat);
}
VIDEOINFOHEADER* MediaType::Video() { return const_cast<VIDEOINFOHEADER*>(std::as_const(*this).Video()); }

const WAVEFORMATEX* MediaType::Wave() const {
  if (m_mt.formattype != FORMAT_WaveFormatEx || m_mt.cbFormat < sizeof(WAVEFORMATEX) || !m_mt.pbFormat) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(m_mt.pbFormat);
}

void MediaType::SetFormat(const GUID& formatType, const void* data, size_t size) {
  // The old block is freed first, so `data` must not point into it; SetFields copies into its own
  // vector for this reason. A size of zero leaves pbFormat null.
  CoTaskMemFree(m_mt.pbFormat);
  m_mt.formattype = formatType;
  m_mt.cbFormat = static_cast<ULONG>(size);
  m_mt.pbFormat = size ? static_cast<BYTE*>(CoTaskMemAlloc(size)) : nullptr;
  if (size) std::memcpy(m_mt.pbFormat, data, size);
}

namespace {
// Where a format block's field layout starts: after the VIDEOINFOHEADER and
// the codec's private data the header counts.
size_t FieldsOffset(const VIDEOINFOHEADER& v, size_t formatBytes) {
  // A biSize larger than BITMAPINFOHEADER counts codec data that follows the header. For example,
  // biSize of sizeof(BITMAPINFOHEADER)+8 puts the fields 8 bytes past the VIDEOINFOHEADER; the min
  // keeps the offset inside the block when the count exceeds it.
  const size_t extra = v.bmiHeader.biSize > sizeof(BITMAPINFOHEADER) ? v.bmiHeader.biSize - sizeof(BITMAPINFOHEADER) : 0;
  return std::min(formatBytes, sizeof(VIDEOINFOHEADER) + extra);
}
}  // namespace

std::optional<VideoFieldInfo> MediaType::Fields() const {
  const VIDEOINFOHEADER* v = Video();
  if (!v) return std::nullopt;
  const size_t at = FieldsOffset(*v, m_mt.cbFormat);
  // The fields must fit wholly after the offset and carry the tag; anything else there, such as a
  // short block or untagged bytes, reads as no fields.
  if (m_mt.cbFormat < at + sizeof(VideoFieldInfo)) return std::nullopt;
  VideoFieldInfo f;
  std::memcpy(&f, m_mt.pbFormat + at, sizeof f);
  if (f.tag != kVideoFieldInfoTag) return std::nullopt;
  return f;
}

void MediaType::SetFields(const VideoFieldInfo& fields) {
  const VIDEOINFOHEADER* v = Video();
  if (!v) return;
  const size_t at = FieldsOffset(*v, m_mt.cbFormat);
  // Keeps the header and codec data only: any bytes past the offset, an earlier field layout
  // included, are cut off before the new tagged layout is appended.
  std::vector<uint8_t> block(m_mt.pbFormat, m_mt.pbFormat + at);
  VideoFieldInfo f = fields;
  f.tag = kVideoFieldInfoTag;
  block.resize(at + sizeof f);
  std::memcpy(block.data() + at, &f, sizeof f);
  SetFormat(FORMAT_VideoInfo, block.data(), block.size());
}

bool MediaType::IsInterlaced() const {
  const auto f = Fields();
  // One field per sample means each sample holds a single field, so it does not count as
  // interlaced frames.
  return f && (f->interlaceFlags & AMINTERLACE_IsInterlaced) && !(f->interlaceFlags & AMINTERLACE_1FieldPerSample);
}

bool MediaType::TopFieldFirst() const {
  const auto f = Fields();
  return f && (f->interlaceFlags & AMINTERLACE_Field1First);
}

AM_MEDIA_TYPE* MediaType::Detached() const { return CreateMediaType(&m_mt); }

void MediaType::CopyTo(AM_MEDIA_TYPE* out) const { CopyMediaType(out, &m_mt); }

bool MediaType::Matches(const AM_MEDIA_TYPE& p) const {
  // GUID_NULL in the pattern matches anything; the format block is compared only when the pattern
  // carries one, and then its size must match exactly.
  if (p.majortype != GUID_NULL && p.majortype != m_mt.majortype) return false;
  if (p.subtype != GUID_NULL && p.subtype != m_mt.subtype) return false;
  if (p.formattype != GUID_NULL) {
    if (p.formattype != m_mt.formattype) return false;
    if (p.cbFormat && (p.cbFormat != m_mt.cbFormat || std::memcmp(p.pbFormat, m_mt.pbFormat, p.cbFormat) != 0))
      return false;
  }
  return true;
}

int BitsPerPixel(const GUID& s) {
  if (s == MEDIASUBTYPE_RGB24) return 24;
  if (s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_ARGB32) return 32;
  if (s == MEDIASUBTYPE_RGB555 || s == MEDIASUBTYPE_RGB565 || s == MEDIASUBTYPE_YUY2 || s == MEDIASUBTYPE_UYVY)
    return 16;
  // Subtypes not listed give 0 bits per pixel.
  return 0;
}

bool IsRgbSubtype(const GUID& s) {
  return s == MEDIASUBTYPE_RGB24 || s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_RGB555 || s == MEDIASUBTYPE_RGB565;
}

MediaType MediaType::VideoRgb(const GUID& subtype, int width, int height, REFERENCE_TIME frameTime) {
  MediaType t;
  t.m_mt.majortype = MEDIATYPE_Video;
  t.m_mt.subtype = subtype;
  t.m_mt.bFixedSizeSamples = TRUE;
  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = frameTime;
  auto& b = vih.bmiHeader;
  b = DibHeader(width, height, BitsPerPixel(subtype));
  // Non-RGB subtypes put their FourCC, the GUID's first 32 bits, in biCompression; RGB keeps what
  // DibHeader set.
  if (!IsRgbSubtype(subtype)) b.biCompression = subtype.Data1;
  // Bits per second from bytes per frame: a 921600-byte frame every 400000 units gives 921600 * 8
  // * kUnitsPerSecond / 400000. The 64-bit product keeps the multiplication from overflowing
  // before the division.
  if (frameTime > 0) vih.dwBitRate = static_cast<DWORD>(uint64_t(b.biSizeImage) * 8 * kUnitsPerSecond / frameTime);
  t.m_mt.lSampleSize = b.biSizeImage;
  t.SetFormat(FORMAT_VideoInfo, &vih, sizeof vih);
  return t;
}

MediaType MediaType::Audio(int channels, int rate, int bits) {
  MediaType t;
  t.m_mt.majortype = MEDIATYPE_Audio;
  t.m_mt.subtype = MEDIASUBTYPE_PCM;
  t.m_mt.bFixedSizeSamples = TRUE;
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = static_cast<uint16_t>(channels);
  w.nSamplesPerSec = static_cast<uint32_t>(rate);
  w.wBitsPerSample = static_cast<uint16_t>(bits);
  // One block is a sample for every channel: two channels of 16 bits give 4 bytes, and at 48000 Hz
  // that is 192000 bytes a second.
  w.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  w.nAvgBytesPerSec = w.nBlockAlign * w.nSamplesPerSec;
  t.m_mt.lSampleSize = w.nBlockAlign;
  t.SetFormat(FORMAT_WaveFormatEx, &w, sizeof w);
  return t;
}

MediaType MediaType::CaptionPairs() {
  MediaType t;
  t.m_mt.majortype = MEDIATYPE_AUXLine21Data;
  t.m_mt.subtype = MEDIASUBTYPE_Line21_BytePair;
  t.m_mt.formattype = FORMAT_None;
  t.m_mt.bFixedSizeSamples = TRUE;
  // Each sample is one byte pair and the type has no format block.
  t.m_mt.lSampleSize = 2;
  return t;
}

bool MediaType::IsCaptionPairs() const {
  return m_mt.majortype == MEDIATYPE_AUXLine21Data && m_mt.subtype == MEDIASUBTYPE_Line21_BytePair;
}

// ---- enumerators -----------------------------------------------------------------

HRESULT NewEnumMediaTypes(std::vector<MediaType> types, IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  *out = new ListEnum<IEnumMediaTypes, AM_MEDIA_TYPE, MediaType>(std::move(types));
  return S_OK;
}

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f) {
  std::vector<ComPtr<IPin>> out;
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.Put())) || !e) return out;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) out.push_back(ComPtr<IPin>::Adopt(p));
  return out;
}

HRESULT NewEnumPins(std::vector<ComPtr<IPin>> pins, IEnumPins** out) {
  if (!out) return E_POINTER;
  *out = new ListEnum<IEnumPins, IPin>(std::move(pins));
  return S_OK;
}

// ---- samples ------------------------------------------------------------------------

MediaSample::MediaSample(size_t size)
    : m_own(new BYTE[size ? size : 1]), m_data(m_own.get()), m_size(size), m_length(size) {}

// Wraps memory this sample does not own; the release callback, when given, runs in the destructor
// and is the only cleanup.
MediaSample::MediaSample(BYTE* data, size_t size, std::function<void()> release)
    : m_data(data), m_size(size), m_length(size), m_release(std::move(release)) {}

MediaSample::~MediaSample() {
  if (m_release) m_release();
}

void MediaSample::ResetProperties() {
  // Makes a reused sample look new: full length and no times or discontinuity left from its last
  // use.
  m_length = m_size;
  m_hasTime = m_hasMediaTime = m_discontinuity = false;
}

HRESULT MediaSample::GetPointer(BYTE** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = m_data;
  return S_OK;
}
LONG MediaSample::GetSize() { return static_cast<LONG>(m_size); }
HRESULT MediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (!m_hasTime) return VFW_E_WRONG_STATE;
  if (start) *start = m_start;
  if (stop) *stop = m_stop;
  return S_OK;
}
HRESULT MediaSample::SetTime(const REFERENCE_TIME* start, const REFERENCE_TIME* stop) {
  // A null start clears the time; a null stop gives a stop one unit after the start.
  m_hasTime = start != nullptr;
  if (start) m_start = *start;
  m_stop = stop ? *stop : m_start + 1;
  return S_OK;
}
HRESULT MediaSample::IsDiscontinuity() { return m_discontinuity ? S_OK : S_FALSE; }
HRESULT MediaSample::SetDiscontinuity(BOOL d) {
  m_discontinuity = d != 0;
  return S_OK;
}
LONG MediaSample::GetActualDataLength() { return static_cast<LONG>(m_length); }
HRESULT MediaSample::SetActualDataLength(LONG length) {
  // The length may be anything from 0 up to the buffer's size.
  if (length < 0 || static_cast<size_t>(length) > m_size) return E_INVALIDARG;
  m_length = static_cast<size_t>(length);
  return S_OK;
}
HRESULT MediaSample::GetMediaTime(LONGLONG* start, LONGLONG* stop) {
  if (!m_hasMediaTime) return VFW_E_WRONG_STATE;
  if (start) *start = m_mediaStart;
  if (stop) *stop = m_mediaStop;
  return S_OK;
}
HRESULT MediaSample::SetMediaTime(const LONGLONG* start, const LONGLONG* stop) {
  m_hasMediaTime = start != nullptr;
  if (start) m_mediaStart = *start;
  m_mediaStop = stop ? *stop : m_mediaStart + 1;
  return S_OK;
}

// ---- sample pool -----------------------------------------------------------------------

namespace {

// A pooled sample: its own count, and a hold on the pool while it is out.
class PoolSample : public MediaSample {
 public:
  using MediaSample::MediaSample;
  // A cleared buffer of `size` bytes. One of a picture's size is mapped with
  // its pages in place: the kernel clears them in one call, where touching
  // them one by one would take a fault for each. Under the address sanitizer
  // it stays a heap buffer, whose overruns the sanitizer sees.
  static PoolSample* Make(size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
    // Anonymous mappings come back zeroed, and MAP_POPULATE faults the pages in at once; if mmap
    // fails, the heap path below is used instead.
    if (size >= kMappedBytes) {
      void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (pages != MAP_FAILED)
        return new PoolSample(static_cast<BYTE*>(pages), size, [pages, size] { ::munmap(pages, size); });
    }
#endif
    auto* s = new PoolSample(size);
    BYTE* data = nullptr;
    s->GetPointer(&data);
    // The heap path clears by hand so both paths hand out zeroed memory.
    std::memset(data, 0, size);
    return s;
  }
  // Relaxed is enough for adding; Release uses acq_rel so the last holder sees all writes before
  // the sample is reused or destroyed.
  ULONG AddRef() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override;
  void HandOut(std::shared_ptr<MemAllocator::Pool> pool) {
    // The count starts at 1 for the reference the caller of GetBuffer receives, and the pool
    // reference keeps the pool alive while the sample is out.
    ResetProperties();
    m_pool = std::move(pool);
    m_count = 1;
  }
  void Destroy() { delete this; }

 private:
  // 256 KiB: buffers at least this large are mapped instead of allocated on the heap.
  static constexpr size_t kMappedBytes = size_t(256) << 10;
  std::atomic<ULONG> m_count{0};
  std::shared_ptr<MemAllocator::Pool> m_pool;  // set while handed out
};

}  // namespace

// Shared between the allocator and each sample handed out, so a sample released after its
// allocator is gone still has a pool to return to.
struct MemAllocator::Pool {
  std::mutex mutex;
  std::condition_variable returned;
  ALLOCATOR_PROPERTIES props{};    // guarded by mutex
  bool committed = false;          // guarded by mutex
  long out = 0;                    // samples handed out, guarded by mutex
  std::vector<PoolSample*> free;   // owned, guarded by mutex
  // Atomic so BuffersMade can read it without the mutex.
  std::atomic<uint64_t> made{0};

  // Buffers made up front, so the first frames find them.
  static constexpr long kReady = 2;

  // Only free samples are destroyed here; samples still out hold a shared_ptr, so the pool
  // outlives them.
  ~Pool() { ClearFree(); }
  void ClearFree() {
    for (PoolSample* s : free) s->Destroy();
    free.clear();
  }
  PoolSample* Make() {
    ++made;
    return PoolSample::Make(size_t(props.cbBuffer));
  }
  void Return(PoolSample* s) {
    std::unique_lock lock(mutex);
    --out;
    // A sample goes back to the free list only while committed and only if its size is still the
    // current cbBuffer; after Decommit or a change of buffer size it is destroyed, outside the
    // lock.
    if (committed && s->GetSize() == props.cbBuffer) {
      free.push_back(s);
      lock.unlock();
      returned.notify_one();
      return;
    }
    lock.unlock();
    s->Destroy();
  }
};

ULONG PoolSample::Release() {
  ULONG n = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) {
    // The pool is moved out before Return so the sample no longer holds it once it sits on the
    // free list or is destroyed, while the local copy keeps the pool alive during Return.
    auto pool = std::move(m_pool);
    pool->Return(this);
  }
  return n;
}

MemAllocator::MemAllocator() : m_pool(std::make_shared<Pool>()) {}

MemAllocator::~MemAllocator() { Decommit(); }

HRESULT MemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  // At least one buffer of at least one byte is needed.
  if (request->cBuffers <= 0 || request->cbBuffer <= 0) return E_INVALIDARG;
  std::lock_guard lock(m_pool->mutex);
  if (m_pool->committed) return VFW_E_WRONG_STATE;
  // A new buffer size makes the free buffers useless, so they are destroyed; samples still out are
  // dropped by the size check in Return.
  if (request->cbBuffer != m_pool->props.cbBuffer) m_pool->ClearFree();
  m_pool->props = *request;
  // Alignment and prefix are not offered: they are always reported as 1 and 0.
  m_pool->props.cbAlign = 1;
  m_pool->props.cbPrefix = 0;
  *actual = m_pool->props;
  return S_OK;
}

HRESULT MemAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  std::lock_guard lock(m_pool->mutex);
  *props = m_pool->props;
  return S_OK;
}

HRESULT MemAllocator::Commit() {
  std::lock_guard lock(m_pool->mutex);
  if (m_pool->props.cbBuffer <= 0) return VFW_E_SIZENOTSET;
  m_pool->committed = true;
  // Makes up to kReady buffers, fewer if cBuffers is smaller, counting those already out so a
  // second Commit makes none.
  const long ready = std::min(Pool::kReady, m_pool->props.cBuffers);
  while (long(m_pool->free.size()) + m_pool->out < ready) m_pool->free.push_back(m_pool->Make());
  return S_OK;
}

HRESULT MemAllocator::Decommit() {
  std::vector<PoolSample*> free;
  {
    std::lock_guard lock(m_pool->mutex);
    // Waiters in GetBuffer are woken and see committed false, so they return VFW_E_NOT_COMMITTED
    // instead of waiting on.
    m_pool->committed = false;
    free.swap(m_pool->free);
  }
  m_pool->returned.notify_all();
  // Free buffers are destroyed outside the lock; those still out are destroyed as they come back.
  for (PoolSample* s : free) s->Destroy();
  return S_OK;
}

HRESULT MemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  std::unique_lock lock(m_pool->mutex);
  PoolSample* s = nullptr;
  // Order of choice: a free buffer, then a new one while fewer than cBuffers are out, then
  // VFW_E_TIMEOUT for AM_GBF_NOWAIT, else a wait for a Return or Decommit and a fresh check.
  while (!s) {
    if (!m_pool->committed) return VFW_E_NOT_COMMITTED;
    if (!m_pool->free.empty()) {
      s = m_pool->free.back();
      m_pool->free.pop_back();
    } else if (m_pool->out < m_pool->props.cBuffers) {
      s = m_pool->Make();
    } else if (flags & AM_GBF_NOWAIT) {
      return VFW_E_TIMEOUT;
    } else {
      m_pool->returned.wait(lock);
    }
  }
  ++m_pool->out;
  lock.unlock();
  // HandOut runs after the unlock; the sample is already counted in out, so another caller cannot
  // exceed cBuffers.
  s->HandOut(m_pool);
  *sample = s;
  return S_OK;
}

uint64_t MemAllocator::BuffersMade() const { return m_pool->made.load(); }

// ---- pins ------------------------------------------------------------------------------

BasePin::BasePin(BaseFilter* filter, PIN_DIRECTION dir, std::u16string name, const GUID& category)
    : m_filter(filter), m_dir(dir), m_name(std::move(name)), m_category(category) {}

HRESULT BasePin::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IPinCategory is offered only when the pin was given a category; other interfaces come from
  // QueryPinInterface.
  if (iid == IUnknown::kIid || iid == IPin::kIid) *ppv = static_cast<IPin*>(this);
  else if (iid == IPinCategory::kIid && m_category != GUID_NULL) *ppv = static_cast<IPinCategory*>(this);
  else *ppv = QueryPinInterface(iid);
  if (!*ppv) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}
// A pin has no count of its own: it lives as long as its filter.
ULONG BasePin::AddRef() { return m_filter->AddRef(); }
ULONG BasePin::Release() { return m_filter->Release(); }

HRESULT BasePin::Disconnect() {
  // Not connected gives S_FALSE; a connected pin is disconnected only while the filter is stopped.
  if (!m_peer) return S_FALSE;
  if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  m_peer = nullptr;
  m_type = MediaType();
  OnDisconnected();
  m_filter->OnPinDisconnected(this);
  return S_OK;
}

HRESULT BasePin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!m_peer) return VFW_E_NOT_CONNECTED;
  m_peer.CopyTo(pin);
  return S_OK;
}

HRESULT BasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!m_peer) {
    *mt = AM_MEDIA_TYPE{};
    return VFW_E_NOT_CONNECTED;
  }
  m_type.CopyTo(mt);
  return S_OK;
}

HRESULT BasePin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = m_filter;
  m_filter->AddRef();
  info->dir = m_dir;
  // Longer names are cut to MAX_PIN_NAME - 1 characters so the terminator always fits; the caller
  // releases the filter reference added here.
  size_t n = std::min(m_name.size(), size_t(MAX_PIN_NAME - 1));
  std::memcpy(info->achName, m_name.data(), n * sizeof(WCHAR));
  info->achName[n] = 0;
  return S_OK;
}

HRESULT BasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

HRESULT BasePin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  auto* s = static_cast<WCHAR*>(CoTaskMemAlloc((m_name.size() + 1) * sizeof(WCHAR)));
  // The terminator is copied too; the caller frees the string with CoTaskMemFree.
  std::memcpy(s, m_name.c_str(), (m_name.size() + 1) * sizeof(WCHAR));
  *id = s;
  return S_OK;
}

HRESULT BasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  // Any answer from CheckMediaType but S_OK, failures included, becomes S_FALSE.
  return CheckMediaType(MediaType(*mt)) == S_OK ? S_OK : S_FALSE;
}

HRESULT BasePin::EnumMediaTypes(IEnumMediaTypes** out) { return NewEnumMediaTypes(MediaTypes(), out); }

HRESULT BasePin::GetCategory(GUID* category) {
  if (!category) return E_POINTER;
  *category = m_category;
  return S_OK;
}

HRESULT OutputPin::TryConnect(IPin* receivePin, const MediaType& mt) {
  if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = receivePin->ReceiveConnection(this, &mt.Get());
  // A success other than S_OK from the receiver also counts as a refusal.
  if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
  ComPtr<IMemInputPin> input;
  // Without IMemInputPin no samples could be delivered, so the receiver's half of the connection
  // is undone.
  if (FAILED(receivePin->QueryInterface(IidOf<IMemInputPin>(), input.PutVoid()))) {
    receivePin->Disconnect();
    return VFW_E_NO_INTERFACE;
  }
  // The connection's pool is the input side's.
  ComPtr<IMemAllocator> allocator;
  // The output passes the input's own allocator back to it, so both sides agree on one pool. A
  // failure here still connects, with no allocator, and Activate then does nothing.
  if (SUCCEEDED(input->GetAllocator(allocator.Put())) && allocator) input->NotifyAllocator(allocator.Get(), FALSE);
  m_peer = ComPtr<IPin>::Ref(receivePin);
  m_input = input;
  m_allocator = allocator;
  m_type = mt;
  OnConnected();
  m_filter->OnPinConnected(this);
  return S_OK;
}

HRESULT OutputPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) {
  if (!receivePin) return E_POINTER;
  if (m_peer) return VFW_E_ALREADY_CONNECTED;
  if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  PIN_DIRECTION dir;
  if (FAILED(receivePin->QueryDirection(&dir)) || dir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  // A complete type is tried as it stands; a partial one filters the
  // candidates: ours first, then the receiver's.
  if (pmt && pmt->majortype != GUID_NULL && pmt->subtype != GUID_NULL && pmt->formattype != GUID_NULL)
    return TryConnect(receivePin, MediaType(*pmt));
  // Our types go first, each passed through the partial pattern; the first the receiver accepts
  // wins.
  for (const MediaType& mt : MediaTypes()) {
    if (pmt && !mt.Matches(*pmt)) continue;
    if (TryConnect(receivePin, mt) == S_OK) return S_OK;
  }
  ComPtr<IEnumMediaTypes> theirs;
  if (SUCCEEDED(receivePin->EnumMediaTypes(theirs.Put())) && theirs) {
    AM_MEDIA_TYPE* t = nullptr;
    while (theirs->Next(1, &t, nullptr) == S_OK) {
      MediaType mt(*t);
      // The enumerator's copy is freed at once; MediaType keeps its own.
      DeleteMediaType(t);
      if (pmt && !mt.Matches(*pmt)) continue;
      if (TryConnect(receivePin, mt) == S_OK) return S_OK;
    }
  }
  return VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT OutputPin::Disconnect() {
  HRESULT hr = BasePin::Disconnect();
  if (hr == S_OK) {
    m_input = nullptr;
    m_allocator = nullptr;
  }
  return hr;
}

HRESULT OutputPin::Deliver(IMediaSample* sample) {
  // m_input changes only while stopped, when no streaming thread runs.
  if (!m_input) return S_FALSE;
  return m_input->Receive(sample);
}

// Assumes blocking unless the input says S_FALSE, and also when unconnected.
bool OutputPin::PeerReceiveCanBlock() const { return !m_input || m_input->ReceiveCanBlock() != S_FALSE; }

HRESULT OutputPin::GetDeliveryBuffer(IMediaSample** sample) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  if (!m_allocator) return VFW_E_NOT_CONNECTED;
  // Never waits: when every buffer is out it returns VFW_E_TIMEOUT and the streaming thread
  // decides what to drop.
  return m_allocator->GetBuffer(sample, nullptr, nullptr, AM_GBF_NOWAIT);
}

HRESULT OutputPin::Activate() {
  if (!m_input || !m_allocator) return S_OK;
  const long bytes = BufferBytes();
  // A pin with no buffer size sets up no pool.
  if (bytes <= 0) return S_OK;
  ALLOCATOR_PROPERTIES request{};
  m_input->GetAllocatorRequirements(&request);
  // One buffer being filled, one in Receive, and what the input side holds.
  request.cBuffers = std::max(2L, request.cBuffers + 1);
  request.cbBuffer = bytes;
  ALLOCATOR_PROPERTIES actual{};
  if (HRESULT hr = m_allocator->SetProperties(&request, &actual); FAILED(hr)) return hr;
  return m_allocator->Commit();
}

void OutputPin::Deactivate() {
  if (m_allocator) m_allocator->Decommit();
}

void OutputPin::DeliverEndOfStream() {
  if (m_peer) m_peer->EndOfStream();
}

HRESULT InputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  if (m_peer) return VFW_E_ALREADY_CONNECTED;
  if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  MediaType type(*mt);
  if (CheckMediaType(type) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  m_peer = ComPtr<IPin>::Ref(connector);
  m_type = type;
  OnConnected();
  m_filter->OnPinConnected(this);
  return S_OK;
}

HRESULT InputPin::Disconnect() {
  HRESULT hr = BasePin::Disconnect();
  if (hr == S_OK) m_allocator = nullptr;
  return hr;
}

HRESULT InputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  // Made once on first request; later calls return the same allocator until NotifyAllocator
  // replaces it or Disconnect clears it.
  if (!m_allocator) m_allocator = com::MakeObject<MemAllocator>();
  m_allocator.CopyTo(allocator);
  return S_OK;
}

HRESULT InputPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  m_allocator = ComPtr<IMemAllocator>::Ref(allocator);
  return S_OK;
}

HRESULT InputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  *props = ALLOCATOR_PROPERTIES{};
  // Only the buffer count is asked for; the zero size, alignment and prefix leave those to the
  // output.
  props->cBuffers = m_filter->BuffersHeld(this);
  return S_OK;
}

HRESULT InputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // Samples are refused while stopped, which Stop relies on when it marks the state first.
  if (m_filter->State() == State_Stopped) return VFW_E_WRONG_STATE;
  return m_filter->OnReceive(this, sample);
}

HRESULT InputPin::ReceiveCanBlock() { return m_filter->ReceiveCanBlock(this) ? S_OK : S_FALSE; }

void* InputPin::QueryPinInterface(REFIID iid) {
  if (iid == IMemInputPin::kIid) return static_cast<IMemInputPin*>(this);
  return nullptr;
}

// ---- filters ----------------------------------------------------------------------------

BaseFilter::BaseFilter(const CLSID& clsid) : m_clsid(clsid) {}
BaseFilter::~BaseFilter() = default;

HRESULT BaseFilter::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IMediaFilter is answered with the IBaseFilter pointer, since IBaseFilter derives from it.
  if (iid == IUnknown::kIid || iid == IBaseFilter::kIid || iid == IMediaFilter::kIid)
    *ppv = static_cast<IBaseFilter*>(this);
  else
    *ppv = QueryFilterInterface(iid);
  if (!*ppv) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}
ULONG BaseFilter::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
ULONG BaseFilter::Release() {
  ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The last release deletes the filter and with it every pin, since pins share this count.
  if (n == 0) delete this;
  return n;
}

HRESULT BaseFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

HRESULT BaseFilter::Stop() {
  std::lock_guard lock(m_stateLock);
  if (m_state == State_Stopped) return S_OK;
  // Mark stopped first so inputs refuse new samples, then let the filter
  // join its threads.
  m_state = State_Stopped;
  // OnInactive joins the filter's threads before the pools are decommitted, so no thread still
  // holds a pool in use.
  OnInactive();
  for (BasePin* p : Pins())
    if (p->Direction() == PINDIR_OUTPUT) static_cast<OutputPin*>(p)->Deactivate();
  return S_OK;
}

HRESULT BaseFilter::Activate() {
  // Pools are committed before OnActive, so threads it starts find buffers; if OnActive fails,
  // every output pin is decommitted again.
  for (BasePin* p : Pins())
    if (p->Direction() == PINDIR_OUTPUT && p->IsConnected())
      if (HRESULT hr = static_cast<OutputPin*>(p)->Activate(); FAILED(hr)) return hr;
  HRESULT hr = OnActive();
  if (FAILED(hr))
    for (BasePin* p : Pins())
      if (p->Direction() == PINDIR_OUTPUT) static_cast<OutputPin*>(p)->Deactivate();
  return hr;
}

HRESULT BaseFilter::Pause() {
  std::lock_guard lock(m_stateLock);
  // Only the move out of Stopped activates; Running to Paused changes the state alone.
  if (m_state == State_Stopped) {
    HRESULT hr = Activate();
    if (FAILED(hr)) return hr;
  }
  m_state = State_Paused;
  return S_OK;
}

HRESULT BaseFilter::Run(REFERENCE_TIME start) {
  std::lock_guard lock(m_stateLock);
  if (m_state == State_Stopped) {
    HRESULT hr = Activate();
    if (FAILED(hr)) return hr;
    m_state = State_Paused;
  }
  // The stream start is stored before the state says Running, so code that checks the state finds
  // the start already set.
  m_streamStart.store(start);
  m_state = State_Running;
  HRESULT hr = OnRun(start);
  // A failed OnRun goes back to Stopped with the same teardown as Stop.
  if (FAILED(hr)) {
    m_state = State_Stopped;
    OnInactive();
    for (BasePin* p : Pins())
      if (p->Direction() == PINDIR_OUTPUT) static_cast<OutputPin*>(p)->Deactivate();
  }
  return hr;
}

HRESULT BaseFilter::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = m_state.load();
  return S_OK;
}

HRESULT BaseFilter::SetSyncSource(IReferenceClock* clock) {
  auto held = ComPtr<IReferenceClock>::Ref(clock);
  {
    std::lock_guard lock(m_linkLock);
    // The new clock is referenced before the lock; after the swap, `held` owns the old one and
    // releases it when it goes out of scope.
    std::swap(m_clock, held);
  }
  return S_OK;  // the old clock is released outside the lock
}

HRESULT BaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  std::lock_guard lock(m_linkLock);
  m_clock.CopyTo(clock);
  return S_OK;
}

std::vector<BasePin*> BaseFilter::Pins() {
  std::lock_guard lock(m_pinsLock);
  std::vector<BasePin*> out;
  // A snapshot of raw pointers: the filter owns the pins for its whole life, so they stay valid
  // after the lock is dropped.
  for (auto& p : m_pins) out.push_back(p.get());
  return out;
}

HRESULT BaseFilter::EnumPins(IEnumPins** out) {
  std::vector<ComPtr<IPin>> pins;
  {
    std::lock_guard lock(m_pinsLock);
    // References are taken under the lock, so the enumerator holds the filter alive.
    for (auto& p : m_pins) pins.push_back(ComPtr<IPin>::Ref(p.get()));
  }
  return NewEnumPins(std::move(pins), out);
}

HRESULT BaseFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!id || !pin) return E_POINTER;
  *pin = nullptr;
  std::lock_guard lock(m_pinsLock);
  for (auto& p : m_pins) {
    // Exact name match; the first pin with that name is returned with a reference.
    if (p->Name() == id) {
      *pin = p.get();
      p->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

HRESULT BaseFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  std::lock_guard lock(m_linkLock);
  size_t n = std::min(m_name.size(), size_t(MAX_FILTER_NAME - 1));
  std::memcpy(info->achName, m_name.data(), n * sizeof(WCHAR));
  info->achName[n] = 0;
  // The caller gets a reference on the graph and must release it.
  info->pGraph = m_graph;
  if (m_graph) m_graph->AddRef();
  return S_OK;
}

HRESULT BaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  IMediaEventSink* sink = nullptr;
  if (graph && SUCCEEDED(graph->QueryInterface(IidOf<IMediaEventSink>(), reinterpret_cast<void**>(&sink)))) {
    // The graph owns the filter: holding a reference back would make a cycle.
    sink->Release();
  }
  std::lock_guard lock(m_linkLock);
  // A null graph, on leaving, clears the sink too, since sink stays null when there is no graph.
  m_graph = graph;
  m_name = name ? std::u16string(name) : std::u16string();
  m_sink = sink;
  return S_OK;
}

HRESULT BaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

IFilterGraph* BaseFilter::Graph() const {
  std::lock_guard lock(m_linkLock);
  return m_graph;
}

std::u16string BaseFilter::Name() const {
  std::lock_guard lock(m_linkLock);
  return m_name;
}

REFERENCE_TIME BaseFilter::ClockTime() {
  ComPtr<IReferenceClock> clock;
  {
    std::lock_guard lock(m_linkLock);
    // The reference is copied under the lock and GetTime runs outside it; with no clock the time
    // is 0.
    clock = m_clock;
  }
  REFERENCE_TIME t = 0;
  if (clock) clock->GetTime(&t);
  return t;
}

void BaseFilter::NotifyEvent(long code, LONG_PTR p1, LONG_PTR p2) {
  // Under the lock: the graph may be leaving (its Notify only queues).
  std::lock_guard lock(m_linkLock);
  if (m_sink) m_sink->Notify(code, p1, p2);
}

void BaseFilter::AddPin(std::unique_ptr<BasePin> pin) {
  std::lock_guard lock(m_pinsLock);
  m_pins.push_back(std::move(pin));
}

}  // namespace platform::media
