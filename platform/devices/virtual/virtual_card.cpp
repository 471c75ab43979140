#include "platform/devices/virtual/virtual_card.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/com/fault.h"
#include "platform/devices/capture_filter.h"
#include "platform/devices/v4l2/device_config.h"
#include "platform/devices/virtual/signal/picture.h"
#include "platform/devices/virtual/signal/tone.h"
#include "platform/media/convert/convert.h"
#include "platform/media/host.h"
#include "platform/media/line21/cea608_encoder.h"

namespace platform::devices::virtual_card {

using namespace platform::media;
using devices::CaptionPin;
using devices::CaptureAudioPin;
using devices::CaptureFilter;
using devices::CaptureVideoPin;
using devices::StreamThread;
namespace fault = com::fault;
namespace cv = media::convert;
namespace vsig = platform::devices::virtual_signal;

namespace {

std::mutex g_settingsMutex;
CardSettings g_settings;
// Counts the unplugs: a stream that sees it change has lost its card.
std::atomic<uint64_t> g_unplugs{0};

}  // namespace

void Unplug() { g_unplugs.fetch_add(1); }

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

VideoFieldInfo FieldsFor(long standard, int height) {
  const bool lines525 = FrameDuration(standard) == 333667;
  VideoFieldInfo f{kVideoFieldInfoTag, 0, 4, 3, static_cast<uint32_t>(standard)};
  if (height > (lines525 ? 240 : 288))
    f.interlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_FieldPatBothRegular | AMINTERLACE_DisplayModeBobOrWeave |
                       (lines525 ? 0 : AMINTERLACE_Field1First);
  return f;
}

bool IsKnownStandard(long s) {
  // Every single analog standard bit the decoder offers.
  constexpr long kAll = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 |
                        0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000;
  return s != 0 && (s & (s - 1)) == 0 && (s & kAll) == s;
}

namespace {

// A clock `ppm` parts per million fast, as a rate against true time.
long double ClockOf(double ppm) { return 1 + static_cast<long double>(ppm) / 1e6L; }

// Frames the card holds for a streaming thread that is held up (320 ms at
// 25 fps), as a capture driver's queue of buffers does.
constexpr int64_t kQueuedFrames = 8;
// The largest picture whose first frame the streaming thread draws: 720x576.
constexpr int64_t kLargestDrawnByStream = 720 * 576;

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

class VirtualCapture : public CaptureFilter {
 public:
  VirtualCapture() : CaptureFilter(CLSID_VirtualCapture) {
    MediaType initial = MediaType::VideoRgb(MEDIASUBTYPE_RGB24, 320, 240, FrameInterval());
    initial.SetFields(Fields(initial));
    for (int i = 0; i < 2; ++i) VideoPin(i)->SetCurrent(initial);
  }
  ~VirtualCapture() override { StopStream(); }

  REFERENCE_TIME FrameInterval() override { return FrameDuration(Settings().standard); }
  std::vector<GUID> Subtypes() override { return {std::begin(kVideoSubtypes), std::end(kVideoSubtypes)}; }
  bool TakesLayout(const MediaType& mt) override {
    const GUID& subtype = mt.Get().subtype;
    if (std::find(std::begin(kVideoSubtypes), std::end(kVideoSubtypes), subtype) == std::end(kVideoSubtypes))
      return false;
    const int bits = mt.Video()->bmiHeader.biBitCount;
    return bits == BitsPerPixel(subtype) || (bits == 15 && subtype == MEDIASUBTYPE_RGB555);
  }
  bool TakesSize(const MediaType& mt) override {
    const VIDEOINFOHEADER* v = mt.Video();
    const int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
    return w >= 16 && w <= 1920 && h >= 16 && h <= 1152 && !(w & 1);
  }
  VideoFieldInfo Fields(const MediaType& mt) override {
    return FieldsFor(Settings().standard, std::abs(mt.Video()->bmiHeader.biHeight));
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

 protected:
  HRESULT Standards(long* formats) override {
    *formats = 0x1 | 0x2 | 0x10 | 0x20 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x40000;
    return S_OK;
  }
  HRESULT SetStandard(long format) override {
    std::lock_guard lock(g_settingsMutex);
    g_settings.standard = format;
    return S_OK;
  }
  HRESULT GetStandard(long* format) override {
    std::lock_guard lock(g_settingsMutex);
    *format = g_settings.standard;
    return S_OK;
  }
  HRESULT SetProcAmp(long property, long value) override {
    std::lock_guard lock(g_settingsMutex);
    g_settings.procAmp[size_t(property)] = value;
    return S_OK;
  }
  HRESULT GetProcAmp(long property, long* value) override {
    std::lock_guard lock(g_settingsMutex);
    *value = g_settings.procAmp[size_t(property)];
    return S_OK;
  }

  // A picture larger than standard definition is first drawn while the
  // graph pauses, before its clock starts: its background (tens of
  // milliseconds at the largest sizes) is built then, not in the first
  // frame's time. A smaller one takes a fraction of a frame interval and is
  // drawn by the streaming thread as the clock runs, so that the graph
  // starts at once (a still waits for nothing else).
  HRESULT OnActive() override {
    m_clock = ClockOf(devices::DeviceConfig::Load().virtualVideoPpm);
    m_outs.clear();
    for (int i = 0; i < 2; ++i)
      if (VideoPin(i)->IsConnected())
        m_outs.push_back({VideoPin(i), VideoPin(i)->ConnectionType(), std::make_unique<vsig::PictureRenderer>(), {}, nullptr});
    const CardSettings s = Settings();
    for (auto& o : m_outs) {
      const VIDEOINFOHEADER* v = o.type.Video();
      if (v && int64_t(v->bmiHeader.biWidth) * std::abs(v->bmiHeader.biHeight) > kLargestDrawnByStream)
        o.next = Draw(o, s, 0, FrameDuration(s.standard));
    }
    return S_OK;
  }
  void OnInactive() override {
    CaptureFilter::OnInactive();
    m_outs.clear();
  }
  HRESULT StartStream(REFERENCE_TIME start) override {
    m_thread.Start([this, start] { Stream(start); });
    return S_OK;
  }
  void StopStream() override { m_thread.Stop(); }

 private:
  struct Output {
    CaptureVideoPin* pin;
    MediaType type;
    std::unique_ptr<vsig::PictureRenderer> renderer = std::make_unique<vsig::PictureRenderer>();
    std::vector<uint8_t> bgr;  // the picture, for layouts converted from it
    ComPtr<IMediaSample> next;  // the next frame, drawn ahead of its time
  };

  // The stream's time (100 ns from the start, on the graph's clock) at which
  // frame `n` of the card's own clock begins: a card whose crystal runs
  // fast delivers its frames a little early.
  REFERENCE_TIME FrameStart(int64_t n, REFERENCE_TIME duration) const {
    return static_cast<REFERENCE_TIME>(std::llround(static_cast<long double>(n) * duration / m_clock));
  }

  // Each frame is drawn ahead, into a buffer of the pin's pool, and handed
  // on when its time has come: the drawing (the first frame's included,
  // which also builds the picture's background) never makes a frame late.
  // Runs on the streaming thread; m_outs is its own until it is joined.
  void Stream(REFERENCE_TIME start) {
    std::vector<Output>& outs = m_outs;
    CaptionPin* vbi = VbiPin();
    const REFERENCE_TIME duration = FrameDuration(Settings().standard);
    const auto& captions = line21::DemoCaptionStream(duration == 333667 ? 29.97 : 25.0);
    int64_t frame = 0, vbiFrame = 0;
    const uint64_t plugged = g_unplugs.load();
    // Frame 0 of a large picture was drawn when the graph paused, unless
    // this is a restart.
    for (auto& o : outs)
      if (!o.next) o.next = Draw(o, Settings(), frame, duration);
    // A restart begins again at frame 0: nothing drawn ahead outlives the run.
    struct DropAhead {
      std::vector<Output>& outs;
      ~DropAhead() {
        for (auto& o : outs) o.next = nullptr;
      }
    } dropAhead{outs};
    while (true) {
      // A frame goes out at its end time on the graph clock (steady time).
      if (!m_thread.WaitUntil(start + FrameStart(frame + 1, duration))) return;
      if (g_unplugs.load() != plugged) {
        ReportDeviceLost(com::ToUtf8(kCaptureName), com::ToUtf8(kCaptureName) + " was unplugged", frame * duration, frame - 1);
        return;
      }
      for (auto& o : outs) {
        if (o.next)
          DeliverFrame(o.pin, o.next.Get(), frame, FrameStart(frame, duration),
                       FrameStart(frame + 1, duration) - FrameStart(frame, duration));
        else if (o.pin == CountedPin())
          CountLost(frame);  // its pool was dry: every buffer still held downstream
        o.next = nullptr;
      }
      // Caption data is a few bytes a frame: frames skipped below still get
      // theirs, so a slow machine loses picture, never caption codes.
      for (; vbi->IsConnected() && !captions.empty() && vbiFrame <= frame; ++vbiFrame) {
        const auto& pair = captions[static_cast<size_t>(vbiFrame) % captions.size()];
        vbi->DeliverPair(pair.b1, pair.b2, FrameStart(vbiFrame, duration),
                         FrameStart(vbiFrame + 1, duration) - FrameStart(vbiFrame, duration));
      }
      // Held up (a busy machine): like a driver's queue of buffers, the card
      // keeps the last kQueuedFrames frames due and hands them on late, at
      // once; frames older than that are skipped and count as dropped.
      const int64_t due =
          static_cast<int64_t>(static_cast<long double>(ClockTime() - start) * m_clock / duration) - 1;
      frame = std::max(frame + 1, due - (kQueuedFrames - 1));
      const CardSettings s = Settings();
      for (auto& o : outs) o.next = Draw(o, s, frame, duration);
    }
  }

  // Frame `frame` in a buffer of the pin's pool; null when the pool is dry.
  ComPtr<IMediaSample> Draw(Output& o, const CardSettings& s, int64_t frame, REFERENCE_TIME duration) {
    const VIDEOINFOHEADER* vih = o.type.Video();
    ComPtr<IMediaSample> sample;
    if (!vih || FAILED(o.pin->GetDeliveryBuffer(sample.Put()))) return nullptr;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const int w = vih->bmiHeader.biWidth, h = std::abs(vih->bmiHeader.biHeight);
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
    // The flash marks a whole second of true time, as a scene in front of
    // the camera would; the card samples it on its own clock.
    p.flash = vsig::FrameHasFlash(FrameStart(frame, duration), FrameStart(frame + 1, duration));
    if (o.type.IsInterlaced()) p.fields = o.type.TopFieldFirst() ? vsig::FieldOrder::TopFirst : vsig::FieldOrder::BottomFirst;

    // Row padding is not pixels: the pool's buffers start cleared and
    // neither the picture nor a conversion writes it.
    const GUID& subtype = o.type.Get().subtype;
    cv::Format fmt = FormatOf(subtype);
    if (fmt == cv::Format::RGB24) {
      // The picture's own layout: drawn in place, over what the pool's buffer
      // held (the pool lives longer than the renderer, made at each pause).
      o.renderer->RenderOver(p, data, w, h, DibStride(w, 24));
      return sample;
    }
    const int bgrStride = DibStride(w, 24);
    o.bgr.resize(static_cast<size_t>(bgrStride) * h);
    o.renderer->RenderOver(p, o.bgr.data(), w, h, bgrStride);
    int bits = vih->bmiHeader.biBitCount == 15 ? 16 : BitsPerPixel(subtype);
    int stride = IsRgbSubtype(subtype) ? DibStride(w, bits) : cv::RowBytes(fmt, w);
    if (fmt == cv::Format::YUY2) {
      ToYuy2(o.bgr.data(), bgrStride, w, h, data, stride);
    } else {
      cv::ConstFrame src(o.bgr.data(), w, h, bgrStride, cv::Format::RGB24, true);
      cv::Frame dst{data, w, h, stride, fmt, IsRgbSubtype(subtype) && vih->bmiHeader.biHeight > 0};
      cv::Convert(src, dst);
    }
    return sample;
  }

  std::vector<Output> m_outs;  // set while stopped; the streaming thread's while it runs
  long double m_clock = 1;     // the card's clock rate against true time; set while stopped
  StreamThread m_thread;
};

// ---- crossbar --------------------------------------------------------------------------

class VirtualCrossbar : public devices::CardCrossbar {
 public:
  VirtualCrossbar() : CardCrossbar(CLSID_VirtualCrossbar) {}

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
};

// ---- virtual audio input -----------------------------------------------------------

// Offered in this order; the recording code picks by exact match.
const std::vector<CaptureAudioPin::Pcm> kAudioFormats = {
    {2, 44100, 16}, {1, 44100, 16}, {2, 48000, 16}, {2, 22050, 16}, {1, 22050, 16}, {2, 22050, 8},
    {1, 22050, 8},  {2, 11025, 16}, {1, 11025, 16}, {1, 11025, 8},  {2, 44100, 8},  {1, 8000, 8},
    {2, 48000, 24},
};

class VirtualAudio : public BaseFilter {
 public:
  VirtualAudio() : BaseFilter(CLSID_VirtualAudio) { AddPin(std::make_unique<CaptureAudioPin>(this, kAudioFormats)); }
  ~VirtualAudio() override { m_thread.Stop(); }

  HRESULT OnRun(REFERENCE_TIME start) override {
    const devices::DeviceConfig config = devices::DeviceConfig::Load();
    const long double clock = ClockOf(config.virtualAudioPpm);
    const double tone = config.virtualToneLevel, click = config.virtualClickLevel;
    m_thread.Start([this, start, clock, tone, click] { Stream(start, clock, tone, click); });
    return S_OK;
  }
  void OnInactive() override { m_thread.Stop(); }

 private:
  // A wake-up every kWake hands on the blocks (of the pin's buffer size)
  // that have become due, copied from one rendered second of the tone. On
  // stop, what is due by then goes out too, the last block cut short, so
  // the sound lasts as long as the pictures delivered before it.
  static constexpr REFERENCE_TIME kWake = kUnitsPerSecond / 2;
  // What the card's buffer holds for a thread that is held up (a stopped
  // process, a busy machine): older sound is lost, as in a device's
  // overrun, and its place on the timeline is filled with silence.
  static constexpr REFERENCE_TIME kRing = kUnitsPerSecond;

  // `clock`: the card's sample clock against true time. Samples are
  // numbered on that clock and stamped with the stream time they were
  // taken at; the click marks each whole second of true time, as the
  // picture's flash does, so that a recording shows how the two clocks ran.
  // `tone` and `click`: their peaks, as fractions of full scale (a click of
  // 0: none).
  void Stream(REFERENCE_TIME start, long double clock, double toneLevel, double clickLevel) {
    auto* pin = static_cast<CaptureAudioPin*>(Pins()[0]);
    if (!pin->IsConnected()) return;
    const WAVEFORMATEX* w = pin->ConnectionType().Wave();
    if (!w || !w->nBlockAlign) return;
    vsig::ToneParams tp;
    tp.sampleRate = static_cast<int>(w->nSamplesPerSec);
    tp.bitsPerSample = w->wBitsPerSample;
    tp.channels = w->nChannels;
    tp.toneLevel = toneLevel;
    tp.clickLevel = clickLevel;
    if (clickLevel <= 0) tp.clickMs = 0;
    const vsig::ToneTable tone(tp);
    tp.clickMs = 0;
    const vsig::ToneTable plain(tp);  // the tone past a second's length, where no click starts
    const int64_t rate = w->nSamplesPerSec;
    const long double perSecond = static_cast<long double>(rate) * clock;  // samples in a true second
    const int64_t block = std::max<int64_t>(1, pin->BufferBytes() / w->nBlockAlign);
    const int64_t perWake = std::max<int64_t>(1, kWake * rate / kUnitsPerSecond / block);
    const int64_t ring = kRing * rate / kUnitsPerSecond;
    auto timeOf = [&](int64_t n) {
      return static_cast<REFERENCE_TIME>(std::llround(static_cast<long double>(n) * kUnitsPerSecond / perSecond));
    };
    auto dueAt = [&](REFERENCE_TIME t) {
      return static_cast<int64_t>(static_cast<long double>(std::max<REFERENCE_TIME>(0, t - start)) * perSecond /
                                  kUnitsPerSecond);
    };
    // The first sample of the click of true second k.
    auto clickAt = [&](int64_t k) { return static_cast<int64_t>(std::ceil(k * perSecond - 1e-9L)); };
    auto render = [&](int64_t from, uint8_t* out, int64_t frames) {
      while (frames > 0) {
        int64_t k = static_cast<int64_t>(from / perSecond);
        while (k > 0 && clickAt(k) > from) --k;
        while (clickAt(k + 1) <= from) ++k;
        const int64_t offset = from - clickAt(k);
        const int64_t n = std::min(frames, clickAt(k + 1) - from);
        if (offset < rate) {
          const int64_t m = std::min(n, rate - offset);
          tone.Render(offset, out, static_cast<size_t>(m));
          if (n > m) plain.Render(offset + m, out + m * w->nBlockAlign, static_cast<size_t>(n - m));
        } else {
          plain.Render(offset, out, static_cast<size_t>(n));
        }
        out += n * w->nBlockAlign;
        from += n;
        frames -= n;
      }
    };
    // Samples [sent, end) in one buffer of the pool, or a buffer of their
    // own when the pool is dry (downstream still holds every one).
    auto send = [&](int64_t sent, int64_t end, bool silent) {
      ComPtr<IMediaSample> sample;
      const long bytes = static_cast<long>((end - sent) * w->nBlockAlign);
      if (bytes > pin->BufferBytes() || FAILED(pin->GetDeliveryBuffer(sample.Put())))
        sample = com::MakeObject<MediaSample>(static_cast<size_t>(bytes));
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      if (silent)
        std::memset(data, w->wBitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(bytes));
      else
        render(sent, data, end - sent);
      sample->SetActualDataLength(bytes);
      REFERENCE_TIME t0 = timeOf(sent), t1 = timeOf(end);
      sample->SetTime(&t0, &t1);
      LONGLONG m0 = sent, m1 = end;
      sample->SetMediaTime(&m0, &m1);
      pin->Deliver(sample.Get());
    };
    int64_t sent = 0;
    while (true) {
      const int64_t end = sent + perWake * block;
      const bool running = m_thread.WaitUntil(start + timeOf(end));
      const int64_t now = dueAt(ClockTime());
      // Whole blocks while on time; all that is due after a hold-up.
      const int64_t due = running ? (now - end >= block ? now : end) : std::min(end, now);
      if (due - sent > ring) {
        // Held up past what the buffer holds: the oldest sound is gone.
        const int64_t from = sent, to = due - ring;
        for (; sent < to; sent = std::min(sent + block, to)) send(sent, std::min(sent + block, to), true);
        HostEvent e{};
        e.kind = HostEvent::Kind::kAudioGap;
        e.time = timeOf(from);
        e.length = timeOf(sent) - timeOf(from);
        e.count = sent - from;
        e.device = "virtual";
        e.text = "the virtual audio was held up: " + std::to_string((e.length + 5000) / 10000) +
                 " ms of sound lost, filled with silence";
        CurrentHost()->OnEvent(e);
      }
      for (; sent < due; sent = std::min(sent + block, due)) send(sent, std::min(sent + block, due), false);
      if (!running) return;
    }
  }

  StreamThread m_thread;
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
