#include "platform/devices/virtual/virtual_card.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/com/fault.h"
#include "platform/devices/virtual/signal/picture.h"
#include "platform/devices/virtual/signal/tone.h"
#include "platform/media/convert/convert.h"
#include "platform/media/line21/cea608_encoder.h"

namespace platform::devices::virtual_card {

using namespace platform::media;
namespace fault = com::fault;
namespace cv = media::convert;
namespace vsig = platform::devices::virtual_signal;

namespace {

std::mutex g_settingsMutex;
CardSettings g_settings;

}  // namespace

CardSettings Settings() {
  std::lock_guard lock(g_settingsMutex);
  return g_settings;
}

void ResetSettings() {
  std::lock_guard lock(g_settingsMutex);
  g_settings = CardSettings{};
}

bool ChannelHasSignal(long channel) { return channel == 3 || channel == 7 || channel == 12 || channel == 36; }

REFERENCE_TIME FrameDuration(long standard) {
  switch (standard) {
    case AnalogVideo_NTSC_M:
    case AnalogVideo_NTSC_M_J:
    case AnalogVideo_NTSC_433:
    case AnalogVideo_PAL_M:
    case AnalogVideo_PAL_60:
      return 333667;  // 29.97 fps
    default:
      return 400000;  // 25 fps
  }
}

bool IsKnownStandard(long s) {
  // Every single analog standard bit the decoder offers.
  constexpr long kAll = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 |
                        0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000;
  return s != 0 && (s & (s - 1)) == 0 && (s & kAll) == s;
}

namespace {

cv::Format FormatOf(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_RGB32) return cv::Format::RGB32;
  if (subtype == MEDIASUBTYPE_RGB555) return cv::Format::RGB555;
  if (subtype == MEDIASUBTYPE_RGB565) return cv::Format::RGB565;
  if (subtype == MEDIASUBTYPE_YUY2) return cv::Format::YUY2;
  if (subtype == MEDIASUBTYPE_UYVY) return cv::Format::UYVY;
  return cv::Format::RGB24;
}

// Bottom-up BGR24 to top-down YUY2, BT.601 limited range (what a capture
// chip's decoder delivers natively).
void ToYuy2(const uint8_t* bgr, int bgrStride, int width, int height, uint8_t* out, int outStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = bgr + static_cast<size_t>(height - 1 - y) * bgrStride;
    uint8_t* dst = out + static_cast<size_t>(y) * outStride;
    for (int x = 0; x + 1 < width; x += 2, src += 6, dst += 4) {
      int b0 = src[0], g0 = src[1], r0 = src[2], b1 = src[3], g1 = src[4], r1 = src[5];
      int y0 = ((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16;
      int y1 = ((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16;
      int r = (r0 + r1) / 2, g = (g0 + g1) / 2, b = (b0 + b1) / 2;
      int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
      int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      dst[0] = static_cast<uint8_t>(y0);
      dst[1] = static_cast<uint8_t>(std::clamp(u, 0, 255));
      dst[2] = static_cast<uint8_t>(y1);
      dst[3] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

const GUID kVideoSubtypes[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB555, MEDIASUBTYPE_RGB565, MEDIASUBTYPE_YUY2};

class VirtualCapture;

// "Capture" and "Preview": a video output with a settable format.
class VideoPin : public OutputPin, public IAMStreamConfig {
 public:
  VideoPin(VirtualCapture* filter, const char16_t* name, const GUID& category);

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  void* QueryPinInterface(REFIID iid) override {
    return iid == IAMStreamConfig::kIid ? static_cast<IAMStreamConfig*>(this) : nullptr;
  }

  std::vector<MediaType> MediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override;

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  MediaType Current() {
    std::lock_guard lock(m_formatMutex);
    return m_format;
  }

 private:
  MediaType Typed(const GUID& subtype, int width, int height);
  std::mutex m_formatMutex;
  MediaType m_format;
};

// "VBI": line-21 caption byte pairs, one pair per frame.
class VbiPin : public OutputPin {
 public:
  VbiPin(BaseFilter* filter) : OutputPin(filter, PINDIR_OUTPUT, u"VBI", PIN_CATEGORY_VBI) {}
  std::vector<MediaType> MediaTypes() override { return {MediaType::CaptionPairs()}; }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return mt.IsCaptionPairs() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
};

class VirtualCapture : public BaseFilter, public IAMAnalogVideoDecoder, public IAMVideoProcAmp, public IAMTVTuner,
                       public IAMDroppedFrames {
 public:
  VirtualCapture() : BaseFilter(CLSID_VirtualCapture) {
    AddPin(std::make_unique<VideoPin>(this, u"Capture", PIN_CATEGORY_CAPTURE));
    AddPin(std::make_unique<VideoPin>(this, u"Preview", PIN_CATEGORY_PREVIEW));
    AddPin(std::make_unique<VbiPin>(this));
  }
  ~VirtualCapture() override { StopThread(); }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    if (iid == IAMAnalogVideoDecoder::kIid) return static_cast<IAMAnalogVideoDecoder*>(this);
    if (iid == IAMVideoProcAmp::kIid) return static_cast<IAMVideoProcAmp*>(this);
    if (iid == IAMTVTuner::kIid) return static_cast<IAMTVTuner*>(this);
    if (iid == IAMDroppedFrames::kIid) return static_cast<IAMDroppedFrames*>(this);
    return nullptr;
  }

  // IAMAnalogVideoDecoder
  HRESULT get_AvailableTVFormats(long* formats) override {
    if (!formats) return E_POINTER;
    *formats = 0x1 | 0x2 | 0x10 | 0x20 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x40000;
    return S_OK;
  }
  HRESULT put_TVFormat(long format) override {
    if (HRESULT hr = fault::Check("IAMAnalogVideoDecoder::put_TVFormat"); FAILED(hr)) return hr;
    if (!IsKnownStandard(format)) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    g_settings.standard = format;
    return S_OK;
  }
  HRESULT get_TVFormat(long* format) override {
    if (!format) return E_POINTER;
    if (HRESULT hr = fault::Check("IAMAnalogVideoDecoder::get_TVFormat"); FAILED(hr) || hr == S_FALSE) return hr;
    std::lock_guard lock(g_settingsMutex);
    *format = g_settings.standard;
    return S_OK;
  }
  HRESULT get_HorizontalLocked(long* locked) override {
    if (!locked) return E_POINTER;
    *locked = 1;
    return S_OK;
  }
  HRESULT put_VCRHorizontalLocking(long) override { return S_OK; }
  HRESULT get_VCRHorizontalLocking(long* lock) override {
    if (!lock) return E_POINTER;
    *lock = 0;
    return S_OK;
  }
  HRESULT get_NumberOfLines(long* lines) override {
    if (!lines) return E_POINTER;
    *lines = FrameDuration(Settings().standard) == 333667 ? 525 : 625;
    return S_OK;
  }
  HRESULT put_OutputEnable(long) override { return S_OK; }
  HRESULT get_OutputEnable(long* e) override {
    if (!e) return E_POINTER;
    *e = 1;
    return S_OK;
  }

  // IAMVideoProcAmp: every property 0..10000, default 5000.
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override {
    if (property < 0 || property > 3) return E_INVALIDARG;
    if (!min || !max || !step || !def || !flags) return E_POINTER;
    *min = 0;
    *max = 10000;
    *step = 1;
    *def = 5000;
    *flags = VideoProcAmp_Flags_Manual;
    return S_OK;
  }
  HRESULT Set(long property, long value, long) override {
    if (HRESULT hr = fault::Check("IAMVideoProcAmp::Set"); FAILED(hr)) return hr;
    if (property < 0 || property > 3) return E_INVALIDARG;
    if (value < 0 || value > 10000) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    g_settings.procAmp[property] = value;
    return S_OK;
  }
  HRESULT Get(long property, long* value, long* flags) override {
    if (!value || !flags) return E_POINTER;
    if (HRESULT hr = fault::Check("IAMVideoProcAmp::Get"); FAILED(hr) || hr == S_FALSE) return hr;
    if (property < 0 || property > 3) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    *value = g_settings.procAmp[property];
    *flags = VideoProcAmp_Flags_Manual;
    return S_OK;
  }

  // IAMTVTuner
  HRESULT put_Channel(long channel, long, long) override {
    if (channel < 1 || channel > 125) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    g_settings.channel = channel;
    return S_OK;
  }
  HRESULT get_Channel(long* channel, long* v, long* a) override {
    if (!channel) return E_POINTER;
    std::lock_guard lock(g_settingsMutex);
    *channel = g_settings.channel;
    if (v) *v = AMTUNER_SUBCHAN_DEFAULT;
    if (a) *a = AMTUNER_SUBCHAN_DEFAULT;
    return S_OK;
  }
  HRESULT ChannelMinMax(long* min, long* max) override {
    if (!min || !max) return E_POINTER;
    *min = 1;
    *max = 125;
    return S_OK;
  }
  HRESULT AutoTune(long channel, long* found) override {
    if (!found) return E_POINTER;
    if (HRESULT hr = fault::Check("IAMTVTuner::AutoTune"); FAILED(hr)) return hr;
    if (channel < 1 || channel > 125) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    g_settings.channel = channel;
    *found = ChannelHasSignal(channel) ? 1 : 0;
    return S_OK;
  }
  HRESULT SignalPresent(long* strength) override {
    if (!strength) return E_POINTER;
    *strength = ChannelHasSignal(Settings().channel) ? 1 : 0;
    return S_OK;
  }

  // IAMDroppedFrames (the capture pin's counters)
  HRESULT GetNumDropped(long* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<long>(m_dropped.load());
    return S_OK;
  }
  HRESULT GetNumNotDropped(long* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<long>(m_delivered.load());
    return S_OK;
  }

  HRESULT OnRun(REFERENCE_TIME start) override {
    StopThread();
    m_stop = false;
    m_dropped = 0;
    m_delivered = 0;
    m_thread = std::thread([this, start] { Stream(start); });
    return S_OK;
  }
  void OnInactive() override { StopThread(); }

 private:
  void StopThread() {
    {
      std::lock_guard lock(m_wakeMutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  struct Output {
    VideoPin* pin;
    MediaType type;
    std::vector<uint8_t> bgr;  // rendered picture at this pin's size
    std::shared_ptr<vsig::PictureRenderer> renderer = std::make_shared<vsig::PictureRenderer>();
  };

  void Stream(REFERENCE_TIME start) {
    auto pins = Pins();
    std::vector<Output> outs;
    for (int i = 0; i < 2; ++i) {
      auto* vp = static_cast<VideoPin*>(pins[i]);
      if (vp->IsConnected()) outs.push_back({vp, vp->ConnectionType(), {}});
    }
    auto* vbi = static_cast<VbiPin*>(pins[2]);
    const REFERENCE_TIME duration = FrameDuration(Settings().standard);
    const auto& captions = line21::DemoCaptionStream(duration == 333667 ? 29.97 : 25.0);
    int64_t frame = 0, vbiFrame = 0;
    while (true) {
      // Wait for the frame's end time on the graph clock (steady time).
      REFERENCE_TIME due = start + (frame + 1) * duration;
      auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due * 100));
      {
        std::unique_lock lock(m_wakeMutex);
        if (m_wake.wait_until(lock, deadline, [&] { return m_stop; })) return;
      }
      // Behind by more than a frame (a stalled machine): skip ahead and count.
      REFERENCE_TIME now = ClockTime();
      int64_t current = (now - start) / duration - 1;
      if (current > frame) {
        m_dropped += current - frame;
        frame = current;
      }
      CardSettings s = Settings();
      for (auto& o : outs) Produce(o, s, frame, duration);
      // Caption data is a few bytes a frame: frames skipped above still get
      // theirs, so a slow machine loses picture, never caption codes.
      for (; vbi->IsConnected() && !captions.empty() && vbiFrame <= frame; ++vbiFrame) {
        auto sample = com::MakeObject<MediaSample>(2);
        const auto& pair = captions[static_cast<size_t>(vbiFrame) % captions.size()];
        sample->Data()[0] = pair.b1;
        sample->Data()[1] = pair.b2;
        REFERENCE_TIME t0 = vbiFrame * duration, t1 = t0 + duration;
        sample->SetTime(&t0, &t1);
        vbi->Deliver(sample.Get());
      }
      ++frame;
    }
  }

  void Produce(Output& o, const CardSettings& s, int64_t frame, REFERENCE_TIME duration) {
    const VIDEOINFOHEADER* vih = o.type.Video();
    if (!vih) return;
    const int w = vih->bmiHeader.biWidth, h = std::abs(vih->bmiHeader.biHeight);
    const int bgrStride = DibStride(w, 24);
    o.bgr.resize(static_cast<size_t>(bgrStride) * h);
    vsig::PictureParams p;
    long input = s.route[0];
    p.input = input == kInputSVideo     ? vsig::VideoInput::SVideo
              : input == kInputComposite ? vsig::VideoInput::Composite
                                         : vsig::VideoInput::Tuner;
    // A cut route shows what a tuner without a station shows: snow.
    p.tunerHasSignal = input == kInputTuner && ChannelHasSignal(s.channel);
    p.frameNumber = frame;
    p.streamTime = frame * duration;
    p.fps = duration == 333667 ? 29.97 : 25.0;
    p.brightness = s.procAmp[0];
    p.contrast = s.procAmp[1];
    p.hue = s.procAmp[2];
    p.saturation = s.procAmp[3];
    p.flash = vsig::FrameHasFlash(p.streamTime, p.streamTime + duration);
    o.renderer->Render(p, o.bgr.data(), w, h, bgrStride);

    const GUID& subtype = o.type.Get().subtype;
    cv::Format fmt = FormatOf(subtype);
    int bits = vih->bmiHeader.biBitCount == 15 ? 16 : BitsPerPixel(subtype);
    int stride = IsRgbSubtype(subtype) ? DibStride(w, bits) : cv::RowBytes(fmt, w);
    size_t size = static_cast<size_t>(stride) * h;
    auto sample = com::MakeObject<MediaSample>(size);
    if (fmt == cv::Format::RGB24) {
      std::memcpy(sample->Data(), o.bgr.data(), size);
    } else if (fmt == cv::Format::YUY2) {
      ToYuy2(o.bgr.data(), bgrStride, w, h, sample->Data(), stride);
    } else {
      // Row padding is not pixels: clear it so no stale memory reaches a file.
      if (stride > cv::RowBytes(fmt, w)) std::memset(sample->Data(), 0, size);
      cv::ConstFrame src(o.bgr.data(), w, h, bgrStride, cv::Format::RGB24, true);
      cv::Frame dst{sample->Data(), w, h, stride, fmt, IsRgbSubtype(subtype) && vih->bmiHeader.biHeight > 0};
      cv::Convert(src, dst);
    }
    REFERENCE_TIME t0 = frame * duration, t1 = t0 + duration;
    sample->SetTime(&t0, &t1);
    LONGLONG m0 = frame, m1 = frame + 1;
    sample->SetMediaTime(&m0, &m1);
    if (o.pin->Deliver(sample.Get()) == S_OK && o.pin == Pins()[0]) ++m_delivered;
  }

  std::thread m_thread;
  std::mutex m_wakeMutex;
  std::condition_variable m_wake;
  bool m_stop = false;  // guarded by m_wakeMutex
  std::atomic<int64_t> m_dropped{0}, m_delivered{0};
};

VideoPin::VideoPin(VirtualCapture* filter, const char16_t* name, const GUID& category)
    : OutputPin(filter, PINDIR_OUTPUT, name, category) {
  m_format = Typed(MEDIASUBTYPE_RGB24, 320, 240);
}

MediaType VideoPin::Typed(const GUID& subtype, int width, int height) {
  return MediaType::VideoRgb(subtype, width, height, FrameDuration(Settings().standard));
}

// A pin connects in the format last set (SetFormat), as capture hardware does:
// other formats are reached through a converter.
std::vector<MediaType> VideoPin::MediaTypes() { return {Current()}; }

HRESULT VideoPin::CheckMediaType(const MediaType& mt) {
  const auto& t = mt.Get();
  if (t.majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (std::find(std::begin(kVideoSubtypes), std::end(kVideoSubtypes), t.subtype) == std::end(kVideoSubtypes))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const VIDEOINFOHEADER* v = mt.Video();
  if (!v) return VFW_E_TYPE_NOT_ACCEPTED;
  int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
  if (w < 16 || w > 1920 || h < 16 || h > 1152 || (w & 1)) return VFW_E_TYPE_NOT_ACCEPTED;
  int bits = v->bmiHeader.biBitCount;
  int want = BitsPerPixel(t.subtype);
  if (!(bits == want || (bits == 15 && t.subtype == MEDIASUBTYPE_RGB555))) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT VideoPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (HRESULT hr = fault::Check("IAMStreamConfig::SetFormat"); FAILED(hr)) return hr;
  if (!mt) return E_POINTER;
  if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  MediaType t(*mt);
  if (CheckMediaType(t) != S_OK) return VFW_E_INVALIDMEDIATYPE;
  if (IsConnected()) {
    // A connected pin takes the new format only if its peer accepts it.
    if (Peer()->QueryAccept(mt) != S_OK) return VFW_E_INVALIDMEDIATYPE;
    m_type = t;
  }
  // Sample and image sizes follow the new dimensions.
  VIDEOINFOHEADER* v = t.Video();
  int bits = v->bmiHeader.biBitCount == 15 ? 16 : v->bmiHeader.biBitCount;
  v->bmiHeader.biSizeImage = static_cast<uint32_t>(DibStride(v->bmiHeader.biWidth, bits) * std::abs(v->bmiHeader.biHeight));
  v->AvgTimePerFrame = FrameDuration(Settings().standard);
  t.Ptr()->lSampleSize = v->bmiHeader.biSizeImage;
  std::lock_guard lock(m_formatMutex);
  m_format = t;
  return S_OK;
}

HRESULT VideoPin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  if (HRESULT hr = fault::Check("IAMStreamConfig::GetFormat"); FAILED(hr)) return hr;
  *mt = Current().Detached();
  return S_OK;
}

HRESULT VideoPin::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  *count = static_cast<int>(std::size(kVideoSubtypes));
  *size = 128;  // VIDEO_STREAM_CONFIG_CAPS
  return S_OK;
}

HRESULT VideoPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt) return E_POINTER;
  if (index < 0 || index >= static_cast<int>(std::size(kVideoSubtypes))) return S_FALSE;
  MediaType cur = Current();
  const VIDEOINFOHEADER* v = cur.Video();
  *mt = Typed(kVideoSubtypes[index], v->bmiHeader.biWidth, std::abs(v->bmiHeader.biHeight)).Detached();
  if (caps) std::memset(caps, 0, 128);
  return S_OK;
}

// ---- crossbar --------------------------------------------------------------------------

class VirtualCrossbar : public BaseFilter, public IAMCrossbar {
 public:
  VirtualCrossbar() : BaseFilter(CLSID_VirtualCrossbar) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    return iid == IAMCrossbar::kIid ? static_cast<IAMCrossbar*>(this) : nullptr;
  }

  HRESULT get_PinCounts(long* outputs, long* inputs) override {
    if (!outputs || !inputs) return E_POINTER;
    *outputs = 2;
    *inputs = 4;
    return S_OK;
  }
  HRESULT CanRoute(long output, long input) override {
    if (output == 0) return input >= 0 && input <= 2 ? S_OK : S_FALSE;
    if (output == 1) return input == kInputAudio || input == kInputTuner ? S_OK : S_FALSE;
    return E_INVALIDARG;
  }
  HRESULT Route(long output, long input) override {
    if (HRESULT hr = fault::Check("IAMCrossbar::Route"); FAILED(hr)) return hr;
    if (output < 0 || output > 1) return E_INVALIDARG;
    if (input != -1 && CanRoute(output, input) != S_OK) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    g_settings.route[output] = input;
    return S_OK;
  }
  HRESULT get_IsRoutedTo(long output, long* input) override {
    if (!input) return E_POINTER;
    if (output < 0 || output > 1) return E_INVALIDARG;
    std::lock_guard lock(g_settingsMutex);
    *input = g_settings.route[output];
    return S_OK;
  }
  HRESULT get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* type) override {
    if (!related || !type) return E_POINTER;
    static const long inputs[] = {PhysConn_Video_SVideo, PhysConn_Video_Tuner, PhysConn_Video_Composite,
                                  PhysConn_Audio_Line};
    if (isInput) {
      if (index < 0 || index > 3) return E_INVALIDARG;
      *type = inputs[index];
      *related = index == kInputTuner ? 1 : -1;
    } else {
      if (index < 0 || index > 1) return E_INVALIDARG;
      *type = index == 0 ? PhysConn_Video_VideoDecoder : PhysConn_Audio_AudioDecoder;
      *related = 1 - index;
    }
    return S_OK;
  }
};

// ---- virtual audio input -----------------------------------------------------------

struct AudioFormat {
  int channels, rate, bits;
};
// Offered in this order; the recording code picks by exact match.
const AudioFormat kAudioFormats[] = {
    {2, 44100, 16}, {1, 44100, 16}, {2, 48000, 16}, {2, 22050, 16}, {1, 22050, 16}, {2, 22050, 8},
    {1, 22050, 8},  {2, 11025, 16}, {1, 11025, 16}, {1, 11025, 8},  {2, 44100, 8},  {1, 8000, 8},
};

class AudioPin : public OutputPin, public IAMStreamConfig {
 public:
  explicit AudioPin(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"Capture", PIN_CATEGORY_CAPTURE) {
    m_format = MediaType::Audio(2, 44100, 16);
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  void* QueryPinInterface(REFIID iid) override {
    return iid == IAMStreamConfig::kIid ? static_cast<IAMStreamConfig*>(this) : nullptr;
  }
  std::vector<MediaType> MediaTypes() override {
    std::vector<MediaType> out;
    for (auto& f : kAudioFormats) out.push_back(MediaType::Audio(f.channels, f.rate, f.bits));
    return out;
  }
  HRESULT CheckMediaType(const MediaType& mt) override {
    const WAVEFORMATEX* w = mt.Wave();
    if (mt.Get().majortype != MEDIATYPE_Audio || !w || w->wFormatTag != WAVE_FORMAT_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
    for (auto& f : kAudioFormats)
      if (w->nChannels == f.channels && static_cast<int>(w->nSamplesPerSec) == f.rate && w->wBitsPerSample == f.bits &&
          w->nBlockAlign == f.channels * f.bits / 8)
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override {
    if (HRESULT hr = fault::Check("IAMStreamConfig::SetFormat:audio"); FAILED(hr)) return hr;
    if (!mt) return E_POINTER;
    MediaType t(*mt);
    if (CheckMediaType(t) != S_OK) return VFW_E_INVALIDMEDIATYPE;
    if (m_filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    std::lock_guard lock(m_mutex);
    m_format = t;
    return S_OK;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override {
    if (!mt) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *mt = m_format.Detached();
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int>(std::size(kAudioFormats));
    *size = 52;  // AUDIO_STREAM_CONFIG_CAPS
    return S_OK;
  }
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
    if (!mt) return E_POINTER;
    if (index < 0 || index >= static_cast<int>(std::size(kAudioFormats))) return S_FALSE;
    auto& f = kAudioFormats[index];
    *mt = MediaType::Audio(f.channels, f.rate, f.bits).Detached();
    if (caps) std::memset(caps, 0, 52);
    return S_OK;
  }
  // The pin's own format first, so a plain connect takes what SetFormat chose.
  std::vector<MediaType> Preferred() {
    std::lock_guard lock(m_mutex);
    return {m_format};
  }

 private:
  std::mutex m_mutex;
  MediaType m_format;
};

class VirtualAudio : public BaseFilter {
 public:
  VirtualAudio() : BaseFilter(CLSID_VirtualAudio) { AddPin(std::make_unique<PreferringAudioPin>(this)); }
  ~VirtualAudio() override { StopThread(); }

  HRESULT OnRun(REFERENCE_TIME start) override {
    StopThread();
    m_stop = false;
    m_thread = std::thread([this, start] { Stream(start); });
    return S_OK;
  }
  void OnInactive() override { StopThread(); }

 private:
  struct PreferringAudioPin : AudioPin {
    using AudioPin::AudioPin;
    std::vector<MediaType> MediaTypes() override {
      auto out = Preferred();
      auto rest = AudioPin::MediaTypes();
      out.insert(out.end(), rest.begin(), rest.end());
      return out;
    }
  };

  void StopThread() {
    {
      std::lock_guard lock(m_wakeMutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void Stream(REFERENCE_TIME start) {
    auto* pin = static_cast<AudioPin*>(Pins()[0]);
    if (!pin->IsConnected()) return;
    const WAVEFORMATEX* w = pin->ConnectionType().Wave();
    if (!w) return;
    vsig::ToneParams tp;
    tp.sampleRate = static_cast<int>(w->nSamplesPerSec);
    tp.bitsPerSample = w->wBitsPerSample;
    tp.channels = w->nChannels;
    const int64_t block = w->nSamplesPerSec / 50;  // 20 ms
    int64_t sent = 0;
    while (true) {
      int64_t end = sent + block;
      REFERENCE_TIME due = start + end * kUnitsPerSecond / w->nSamplesPerSec;
      auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due * 100));
      {
        std::unique_lock lock(m_wakeMutex);
        if (m_wake.wait_until(lock, deadline, [&] { return m_stop; })) return;
      }
      size_t bytes = static_cast<size_t>(block) * w->nBlockAlign;
      auto sample = com::MakeObject<MediaSample>(bytes);
      vsig::RenderTone(tp, sent, sample->Data(), static_cast<size_t>(block));
      REFERENCE_TIME t0 = sent * kUnitsPerSecond / w->nSamplesPerSec, t1 = end * kUnitsPerSecond / w->nSamplesPerSec;
      sample->SetTime(&t0, &t1);
      LONGLONG m0 = sent, m1 = end;
      sample->SetMediaTime(&m0, &m1);
      pin->Deliver(sample.Get());
      sent = end;
    }
  }

  std::thread m_thread;
  std::mutex m_wakeMutex;
  std::condition_variable m_wake;
  bool m_stop = false;
};

}  // namespace
}  // namespace platform::devices::virtual_card

namespace platform::media {

void RegisterVirtualDevices() {
  using namespace platform::devices::virtual_card;
  com::RegisterClass(CLSID_VirtualCapture, "Conexant Capture (virtual)", CreateAndQuery<VirtualCapture>);
  com::RegisterClass(CLSID_VirtualCrossbar, "Conexant Crossbar (virtual)", CreateAndQuery<VirtualCrossbar>);
  com::RegisterClass(CLSID_VirtualAudio, "Virtual Audio Input", CreateAndQuery<VirtualAudio>);
  RegisterNamedFilter(u"Conexant Crossbar", CLSID_VirtualCrossbar);
  auto make = [](const CLSID& clsid) {
    return [clsid](IBaseFilter** out) {
      return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(), reinterpret_cast<void**>(out));
    };
  };
  RegisterDeviceProvider(CLSID_VideoInputDeviceCategory, 100, "virtual-video", [make] {
    return std::vector<DeviceEntry>{{kCaptureName, "virtual", make(CLSID_VirtualCapture), "the built-in virtual card"}};
  });
  RegisterDeviceProvider(CLSID_AudioInputDeviceCategory, 100, "virtual-audio", [make] {
    return std::vector<DeviceEntry>{{kAudioName, "virtual", make(CLSID_VirtualAudio), "the built-in tone with a click each second"}};
  });
}

}  // namespace platform::media
