/*
 * Implements a capture filter with two video output pins (capture and preview), a VBI caption pin,
 * an audio output pin, a fixed crossbar description and a stoppable streaming thread. The filter
 * answers the analog decoder, proc-amp, dropped-frame and tuner interfaces by checking arguments
 * and handing on to its standard and proc-amp methods. A video format is set through a pin's
 * SetFormat, which takes only layouts and sizes the filter accepts and keeps the result under a
 * mutex. DeliverFrame stamps each frame and counts deliveries and drops on one video pin. OnRun
 * clears those counters and restarts the stream, and StreamThread lets a stream body sleep until a
 * monotonic deadline unless Stop wakes it first.
 */
#include "platform/devices/capture_filter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/com/fault.h"
#include "platform/devices/v4l2/analog.h"
#include "platform/media/host.h"

namespace platform::devices {

using namespace platform::media;
namespace fault = com::fault;

namespace {

// Byte sizes of the caps blocks, which the GetStreamCaps methods zero for the caller.
constexpr int kVideoCapsSize = 128;  // VIDEO_STREAM_CONFIG_CAPS
constexpr int kAudioCapsSize = 52;   // AUDIO_STREAM_CONFIG_CAPS

// Compares width and absolute height, so a top-down and a bottom-up image of one size match; false
// unless both are video types.
bool SameSize(const MediaType& a, const MediaType& b) {
  const VIDEOINFOHEADER* x = a.Video();
  const VIDEOINFOHEADER* y = b.Video();
  return x && y && x->bmiHeader.biWidth == y->bmiHeader.biWidth &&
         std::abs(x->bmiHeader.biHeight) == std::abs(y->bmiHeader.biHeight);
}

}  // namespace

// ---- pins ---------------------------------------------------------------------------------

CaptureVideoPin::CaptureVideoPin(CaptureFilter* filter, const char16_t* name, const GUID& category)
    : OutputPin(filter, PINDIR_OUTPUT, name, category) {}

CaptureFilter* CaptureVideoPin::Owner() const { return static_cast<CaptureFilter*>(m_filter); }

// Returns a copy taken under the lock, because SetFormat may replace the format at the same
// moment.
MediaType CaptureVideoPin::Current() {
  std::lock_guard lock(m_formatMutex);
  return m_format;
}

void CaptureVideoPin::SetCurrent(const MediaType& t) {
  std::lock_guard lock(m_formatMutex);
  m_format = t;
}

// The layout must always be one the filter takes; the size already set passes without asking the
// device again, and any other size must pass TakesSize.
HRESULT CaptureVideoPin::CheckMediaType(const MediaType& mt) {
  if (mt.Get().majortype != MEDIATYPE_Video || !mt.Video() || !Owner()->TakesLayout(mt))
    return VFW_E_TYPE_NOT_ACCEPTED;
  // The size set is taken; any other must be one the device delivers.
  return SameSize(mt, Current()) || Owner()->TakesSize(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Zero when there is no video type or the filter does not fill this pin from its pool; otherwise
// one image, as row stride times absolute height. 15-bit RGB is stored in 16-bit words, so it is
// sized at 16 bits; a height of -480 still gives 480 rows.
long CaptureVideoPin::BufferBytes() {
  const VIDEOINFOHEADER* v = m_type.Video();
  if (!v || !Owner()->FillsFromPool(this)) return 0;
  const int bits = v->bmiHeader.biBitCount == 15 ? 16 : v->bmiHeader.biBitCount;
  return DibStride(v->bmiHeader.biWidth, bits) * std::abs(v->bmiHeader.biHeight);
}

HRESULT CaptureVideoPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (HRESULT hr = fault::Check("IAMStreamConfig::SetFormat"); FAILED(hr)) return hr;
  if (!mt) return E_POINTER;
  // Formats change only while the filter is stopped, and the peer is asked before anything is
  // changed.
  if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  MediaType t(*mt);
  if (t.Get().majortype != MEDIATYPE_Video || !t.Video() || !Owner()->TakesLayout(t) || !Owner()->TakesSize(t))
    return VFW_E_INVALIDMEDIATYPE;
  // A connected pin takes the new format only if its peer accepts it.
  if (IsConnected() && Peer()->QueryAccept(mt) != S_OK) return VFW_E_INVALIDMEDIATYPE;
  // Sample and image sizes follow the new dimensions.
  VIDEOINFOHEADER* v = t.Video();
  const int bits = v->bmiHeader.biBitCount == 15 ? 16 : v->bmiHeader.biBitCount;
  // The image and sample sizes are recomputed from the new dimensions, and the frame interval
  // always comes from the filter, whatever the caller's type held.
  v->bmiHeader.biSizeImage =
      static_cast<uint32_t>(DibStride(v->bmiHeader.biWidth, bits) * std::abs(v->bmiHeader.biHeight));
  v->AvgTimePerFrame = Owner()->FrameInterval();
  t.Ptr()->lSampleSize = v->bmiHeader.biSizeImage;
  // Field information is attached only when the filter returns a tagged one for this type.
  if (const VideoFieldInfo f = Owner()->Fields(t); f.tag == kVideoFieldInfoTag) t.SetFields(f);
  // A connected pin's type changes at once; an unconnected pin only records the format for its
  // next connection.
  if (IsConnected()) m_type = t;
  SetCurrent(t);
  return S_OK;
}

HRESULT CaptureVideoPin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  if (HRESULT hr = fault::Check("IAMStreamConfig::GetFormat"); FAILED(hr)) return hr;
  *mt = Current().Detached();
  return S_OK;
}

// Offers one capability for each subtype the filter reports.
HRESULT CaptureVideoPin::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  *count = static_cast<int>(Owner()->Subtypes().size());
  *size = kVideoCapsSize;
  return S_OK;
}

// Each capability is the current size in subtype number `index`, at the filter's frame interval;
// the caps block is zeroed rather than filled with ranges. An index outside the list gives
// S_FALSE.
HRESULT CaptureVideoPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt) return E_POINTER;
  const std::vector<GUID> subtypes = Owner()->Subtypes();
  if (index < 0 || index >= static_cast<int>(subtypes.size())) return S_FALSE;
  const MediaType cur = Current();
  const VIDEOINFOHEADER* v = cur.Video();
  *mt = MediaType::VideoRgb(subtypes[size_t(index)], v->bmiHeader.biWidth, std::abs(v->bmiHeader.biHeight),
                            Owner()->FrameInterval())
            .Detached();
  if (caps) std::memset(caps, 0, kVideoCapsSize);
  return S_OK;
}

CaptionPin::CaptionPin(BaseFilter* filter) : OutputPin(filter, PINDIR_OUTPUT, u"VBI", PIN_CATEGORY_VBI) {}

// A single field-1 byte pair becomes a 2-byte sample.
void CaptionPin::DeliverPair(uint8_t b1, uint8_t b2, REFERENCE_TIME start, REFERENCE_TIME duration) {
  const uint8_t pair[2] = {b1, b2};
  DeliverPairs(pair, nullptr, start, duration);
}

void CaptionPin::DeliverPairs(const uint8_t field1[2], const uint8_t* field2, REFERENCE_TIME start,
                              REFERENCE_TIME duration) {
  // With a second field, the sample holds four bytes, field 1 first; it runs from `start` to
  // `start + duration`.
  auto sample = com::MakeObject<MediaSample>(field2 ? 4 : 2);
  std::memcpy(sample->Data(), field1, 2);
  if (field2) std::memcpy(sample->Data() + 2, field2, 2);
  REFERENCE_TIME t1 = start + duration;
  sample->SetTime(&start, &t1);
  Deliver(sample.Get());
}

CaptureAudioPin::CaptureAudioPin(BaseFilter* filter, std::vector<Pcm> formats)
    : OutputPin(filter, PINDIR_OUTPUT, u"Capture", PIN_CATEGORY_CAPTURE), m_formats(std::move(formats)) {
  // With no formats offered, the pin starts at 44.1 kHz, 16-bit stereo.
  const Pcm first = m_formats.empty() ? Pcm{2, 44100, 16} : m_formats.front();
  m_format = MediaType::Audio(first.channels, first.rate, first.bits);
}

// The current format comes first and then every offered one, so the current format can appear
// twice.
std::vector<MediaType> CaptureAudioPin::MediaTypes() {
  std::vector<MediaType> out{Current()};
  for (const Pcm& f : m_formats) out.push_back(MediaType::Audio(f.channels, f.rate, f.bits));
  return out;
}

// Only plain PCM matches, and channels, rate, bits and block align must all agree: 16-bit stereo
// needs a block align of 4. Returns the position in the offered list, or -1.
int CaptureAudioPin::IndexOf(const MediaType& mt) const {
  const WAVEFORMATEX* w = mt.Wave();
  if (mt.Get().majortype != MEDIATYPE_Audio || !w || w->wFormatTag != WAVE_FORMAT_PCM) return -1;
  for (size_t i = 0; i < m_formats.size(); ++i) {
    const Pcm& f = m_formats[i];
    if (w->nChannels == f.channels && static_cast<int>(w->nSamplesPerSec) == f.rate && w->wBitsPerSample == f.bits &&
        w->nBlockAlign == f.channels * f.bits / 8)
      return static_cast<int>(i);
  }
  return -1;
}

long CaptureAudioPin::BufferBytes() {
  const WAVEFORMATEX* w = m_type.Wave();
  if (!w || !w->nBlockAlign) return 0;
  // One BlockTime of sound in whole frames: at 48000 Hz with a block align of 4 and a BlockTime of
  // 200000 units (20 ms), that is 960 frames, or 3840 bytes.
  return long(w->nSamplesPerSec * BlockTime() / kUnitsPerSecond) * w->nBlockAlign;
}

MediaType CaptureAudioPin::Current() {
  std::lock_guard lock(m_mutex);
  return m_format;
}

HRESULT CaptureAudioPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (HRESULT hr = fault::Check("IAMStreamConfig::SetFormat:audio"); FAILED(hr)) return hr;
  if (!mt) return E_POINTER;
  MediaType t(*mt);
  // The type is checked before the filter's state, so a type it does not accept is reported as
  // invalid even while the filter runs. Unlike the video pin, neither the peer nor the connected
  // type is involved.
  if (CheckMediaType(t) != S_OK) return VFW_E_INVALIDMEDIATYPE;
  if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  std::lock_guard lock(m_mutex);
  m_format = t;
  return S_OK;
}

HRESULT CaptureAudioPin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = Current().Detached();
  return S_OK;
}

HRESULT CaptureAudioPin::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  *count = static_cast<int>(m_formats.size());
  *size = kAudioCapsSize;
  return S_OK;
}

HRESULT CaptureAudioPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt) return E_POINTER;
  if (index < 0 || index >= static_cast<int>(m_formats.size())) return S_FALSE;
  const Pcm& f = m_formats[size_t(index)];
  *mt = MediaType::Audio(f.channels, f.rate, f.bits).Detached();
  if (caps) std::memset(caps, 0, kAudioCapsSize);
  return S_OK;
}

// ---- filter -------------------------------------------------------------------------------

CaptureFilter::CaptureFilter(const CLSID& clsid) : BaseFilter(clsid) {
  // The pin order is fixed, because VideoPin and VbiPin look pins up by position: 0 capture, 1
  // preview, 2 VBI.
  AddPin(std::make_unique<CaptureVideoPin>(this, u"Capture", PIN_CATEGORY_CAPTURE));
  AddPin(std::make_unique<CaptureVideoPin>(this, u"Preview", PIN_CATEGORY_PREVIEW));
  AddPin(std::make_unique<CaptionPin>(this));
}

void* CaptureFilter::QueryFilterInterface(REFIID iid) {
  if (iid == IAMAnalogVideoDecoder::kIid) return static_cast<IAMAnalogVideoDecoder*>(this);
  if (iid == IAMVideoProcAmp::kIid) return static_cast<IAMVideoProcAmp*>(this);
  if (iid == IAMDroppedFrames::kIid) return static_cast<IAMDroppedFrames*>(this);
  if (iid == IAMTVTuner::kIid) return static_cast<IAMTVTuner*>(this);
  return nullptr;
}

CaptureVideoPin* CaptureFilter::VideoPin(int index) { return static_cast<CaptureVideoPin*>(Pins()[size_t(index)]); }
CaptionPin* CaptureFilter::VbiPin() { return static_cast<CaptionPin*>(Pins()[2]); }

// Frames are counted on the capture pin when it is connected, otherwise on the preview pin;
// nullptr means no pin counts.
CaptureVideoPin* CaptureFilter::CountedPin() {
  if (VideoPin(0)->IsConnected()) return VideoPin(0);
  if (VideoPin(1)->IsConnected()) return VideoPin(1);
  return nullptr;
}

HRESULT CaptureFilter::get_AvailableTVFormats(long* formats) {
  if (!formats) return E_POINTER;
  return Standards(formats);
}

HRESULT CaptureFilter::put_TVFormat(long format) {
  if (HRESULT hr = fault::Check("IAMAnalogVideoDecoder::put_TVFormat"); FAILED(hr)) return hr;
  // Rejects any format that maps to no V4L2 standard.
  if (V4l2StdFromAnalog(static_cast<uint32_t>(format)) == 0) return E_INVALIDARG;
  return SetStandard(format);
}

HRESULT CaptureFilter::get_TVFormat(long* format) {
  if (!format) return E_POINTER;
  // S_FALSE from the fault check is returned as well, with nothing written to `format`.
  if (HRESULT hr = fault::Check("IAMAnalogVideoDecoder::get_TVFormat"); FAILED(hr) || hr == S_FALSE) return hr;
  return GetStandard(format);
}

HRESULT CaptureFilter::get_HorizontalLocked(long* locked) {
  if (!locked) return E_POINTER;
  *locked = 1;
  return S_OK;
}

HRESULT CaptureFilter::get_VCRHorizontalLocking(long* lock) {
  if (!lock) return E_POINTER;
  *lock = 0;
  return S_OK;
}

HRESULT CaptureFilter::get_NumberOfLines(long* lines) {
  if (!lines) return E_POINTER;
  long standard = 0;
  if (HRESULT hr = GetStandard(&standard); FAILED(hr)) return hr;
  *lines = LinesOfStandard(static_cast<uint32_t>(standard));
  return *lines ? S_OK : E_FAIL;
}

HRESULT CaptureFilter::get_OutputEnable(long* enable) {
  if (!enable) return E_POINTER;
  *enable = 1;
  return S_OK;
}

HRESULT CaptureFilter::GetRange(long property, long* min, long* max, long* step, long* def, long* flags) {
  // Only properties 0 to 3 are served, and ProcAmpAvailable may refuse one of them; all of them
  // share one range, with manual control.
  if (property < 0 || property > 3) return E_INVALIDARG;
  if (!min || !max || !step || !def || !flags) return E_POINTER;
  if (HRESULT hr = ProcAmpAvailable(property); FAILED(hr)) return hr;
  *min = kProcAmpMin;
  *max = kProcAmpMax;
  *step = 1;
  *def = kProcAmpDefault;
  *flags = VideoProcAmp_Flags_Manual;
  return S_OK;
}

HRESULT CaptureFilter::Set(long property, long value, long) {
  if (HRESULT hr = fault::Check("IAMVideoProcAmp::Set"); FAILED(hr)) return hr;
  if (property < 0 || property > 3) return E_INVALIDARG;
  // Values outside the shared range are refused before SetProcAmp is called.
  if (value < kProcAmpMin || value > kProcAmpMax) return E_INVALIDARG;
  return SetProcAmp(property, value);
}

HRESULT CaptureFilter::Get(long property, long* value, long* flags) {
  if (!value || !flags) return E_POINTER;
  if (HRESULT hr = fault::Check("IAMVideoProcAmp::Get"); FAILED(hr) || hr == S_FALSE) return hr;
  if (property < 0 || property > 3) return E_INVALIDARG;
  if (HRESULT hr = GetProcAmp(property, value); FAILED(hr)) return hr;
  *flags = VideoProcAmp_Flags_Manual;
  return S_OK;
}

HRESULT CaptureFilter::GetNumDropped(long* n) {
  if (!n) return E_POINTER;
  *n = static_cast<long>(m_dropped.load());
  return S_OK;
}

HRESULT CaptureFilter::GetNumNotDropped(long* n) {
  if (!n) return E_POINTER;
  *n = static_cast<long>(m_delivered.load());
  return S_OK;
}

HRESULT CaptureFilter::OnRun(REFERENCE_TIME start) {
  // Any running stream is stopped first, so a repeated Run starts from cleared counters.
  StopStream();
  m_dropped = 0;
  m_delivered = 0;
  return StartStream(start);
}

void CaptureFilter::OnInactive() { StopStream(); }

void CaptureFilter::ReportDeviceLost(const std::string& device, const std::string& why, REFERENCE_TIME at,
                                     LONGLONG frame) {
  NotifyEvent(EC_DEVICE_LOST, 0, 0);  // 0: the device was removed
  constexpr HRESULT kDeviceNotConnected = static_cast<HRESULT>(0x8007048Fu);  // from ERROR_DEVICE_NOT_CONNECTED
  NotifyEvent(EC_ERRORABORT, kDeviceNotConnected);
  // The host gets its own event carrying the time, the frame, the device and the reason.
  media::HostEvent e{};
  e.kind = media::HostEvent::Kind::kDeviceLost;
  e.time = at;
  e.frame = frame;
  e.device = device;
  e.text = why;
  media::CurrentHost()->OnEvent(e);
}

HRESULT CaptureFilter::DeliverFrame(CaptureVideoPin* pin, IMediaSample* sample, LONGLONG number,
                                    REFERENCE_TIME start, REFERENCE_TIME duration) {
  REFERENCE_TIME stop = start + duration;
  sample->SetTime(&start, &stop);
  // The media times are this frame number and the next.
  LONGLONG m1 = number + 1;
  sample->SetMediaTime(&number, &m1);
  HRESULT hr = pin->Deliver(sample);
  if (pin == CountedPin()) {
    // Only the counted pin keeps counts. The first good delivery, when m_delivered becomes 1,
    // sends kStreaming once per run, because OnRun clears m_delivered.
    if (hr == S_OK && ++m_delivered == 1) {
      // The front end learns that pictures flow (a still waits for this).
      HostEvent h{};
      h.kind = HostEvent::Kind::kStreaming;
      h.time = start;
      h.length = duration;
      h.frame = number;
      h.streamStart = StreamStart();
      CurrentHost()->OnEvent(h);
    }
    // Runs after every delivery on the counted pin, whether or not it succeeded.
    CountLost(number);
  }
  return hr;
}

void CaptureFilter::CountLost(LONGLONG number) {
  // Frames up to `number` that never went out, by the frame numbers.
  m_dropped = std::max<int64_t>(0, number + 1 - m_delivered.load());
}

// ---- crossbar ------------------------------------------------------------------------------

HRESULT CardCrossbar::get_PinCounts(long* outputs, long* inputs) {
  if (!outputs || !inputs) return E_POINTER;
  *outputs = 2;
  *inputs = 4;
  return S_OK;
}

HRESULT CardCrossbar::get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* type) {
  if (!related || !type) return E_POINTER;
  static const long inputs[] = {PhysConn_Video_SVideo, PhysConn_Video_Tuner, PhysConn_Video_Composite,
                                PhysConn_Audio_Line};
  if (isInput) {
    if (index < 0 || index > 3) return E_INVALIDARG;
    *type = inputs[index];
    *related = index == kTunerInput ? 1 : -1;
  } else {
    if (index < 0 || index > 1) return E_INVALIDARG;
    *type = index == 0 ? PhysConn_Video_VideoDecoder : PhysConn_Audio_AudioDecoder;
    *related = 1 - index;
  }
  return S_OK;
}

// ---- streaming thread -------------------------------------------------------------------

void StreamThread::Start(std::function<void()> body) {
  // Joins any earlier body, then clears the flag before the new thread starts, so the new thread
  // never sees the old stop.
  Stop();
  m_stop = 0;
  m_thread = std::thread(std::move(body));
}

void StreamThread::Stop() {
  // The flag is set before the wake, so a waiter either sees 1 at its loop check or is woken; a
  // wait that begins after this finds the value is no longer 0 and returns at once.
  m_stop = 1;
  ::syscall(SYS_futex, &m_stop, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  if (m_thread.joinable()) m_thread.join();
}

// True when the deadline passes without a stop, false once stopped. `due` is in 100 ns units on
// the monotonic clock: 12345678901 becomes 1234 s plus 567890100 ns.
bool StreamThread::WaitUntil(REFERENCE_TIME due) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady
  // clock's.
  const timespec at{time_t(due / kUnitsPerSecond), long(due % kUnitsPerSecond) * 100};
  while (!m_stop.load()) {
    // Any other return (a wake, a signal, or a flag that is no longer 0) goes back to the loop to
    // check the flag again.
    if (::syscall(SYS_futex, &m_stop, FUTEX_WAIT_BITSET_PRIVATE, 0, &at, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
        errno == ETIMEDOUT)
      return !m_stop.load();
  }
  return false;
}

}  // namespace platform::devices
