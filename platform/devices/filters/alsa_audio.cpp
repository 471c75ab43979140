// The ALSA audio capture filter: one "Capture" pin offering PCM types in a
// fixed order; the device is opened when the graph runs, in the connected
// format, and each captured block becomes a sample timed by the count of
// samples captured before it.
#include <cstring>
#include <mutex>

#include "platform/devices/filters/device_filters.h"
#include "platform/devices/filters/device_problems.h"

namespace platform::devices::filters {

using namespace platform::media;

namespace {

MediaType TypeOf(const PcmFormat& f) { return MediaType::Audio(f.channels, f.rate, f.bits); }

class AudioPin : public OutputPin, public IAMStreamConfig {
 public:
  AudioPin(BaseFilter* f, std::vector<PcmFormat> formats)
      : OutputPin(f, PINDIR_OUTPUT, u"Capture", PIN_CATEGORY_CAPTURE), m_formats(std::move(formats)) {
    m_format = TypeOf(m_formats.empty() ? PcmFormat{} : m_formats.front());
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  void* QueryPinInterface(REFIID iid) override {
    return iid == IAMStreamConfig::kIid ? static_cast<IAMStreamConfig*>(this) : nullptr;
  }

  // The offered types in their fixed order; a connection tries the format
  // last set first, so a plain connect takes what SetFormat chose.
  std::vector<MediaType> Offered() const {
    std::vector<MediaType> out;
    for (const auto& f : m_formats) out.push_back(TypeOf(f));
    return out;
  }
  std::vector<MediaType> MediaTypes() override {
    std::vector<MediaType> out{Current()};
    auto rest = Offered();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return FormatOf(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  std::optional<PcmFormat> FormatOf(const MediaType& mt) const {
    const WAVEFORMATEX* w = mt.Wave();
    if (mt.Get().majortype != MEDIATYPE_Audio || !w || w->wFormatTag != WAVE_FORMAT_PCM) return std::nullopt;
    for (const auto& f : m_formats)
      if (w->nChannels == f.channels && static_cast<int>(w->nSamplesPerSec) == f.rate && w->wBitsPerSample == f.bits &&
          w->nBlockAlign == f.BlockAlign())
        return f;
    return std::nullopt;
  }

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override {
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
    *mt = Current().Detached();
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int>(m_formats.size());
    *size = 52;  // AUDIO_STREAM_CONFIG_CAPS
    return S_OK;
  }
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
    if (!mt) return E_POINTER;
    if (index < 0 || index >= static_cast<int>(m_formats.size())) return S_FALSE;
    *mt = TypeOf(m_formats[static_cast<size_t>(index)]).Detached();
    if (caps) std::memset(caps, 0, 52);
    return S_OK;
  }

  MediaType Current() {
    std::lock_guard lock(m_mutex);
    return m_format;
  }

 private:
  const std::vector<PcmFormat> m_formats;
  std::mutex m_mutex;
  MediaType m_format;
};

class AlsaAudio : public BaseFilter {
 public:
  AlsaAudio(std::string pcm, std::vector<PcmFormat> formats) : BaseFilter(CLSID_AlsaAudio), m_pcm(std::move(pcm)) {
    AddPin(std::make_unique<AudioPin>(this, std::move(formats)));
  }
  ~AlsaAudio() override { m_capture.Close(); }

  HRESULT OnRun(REFERENCE_TIME) override {
    m_capture.Close();
    auto* pin = static_cast<AudioPin*>(Pins()[0]);
    if (!pin->IsConnected()) return S_OK;
    auto format = pin->FormatOf(pin->ConnectionType());
    if (!format) return VFW_E_INVALIDMEDIATYPE;
    if (!m_capture.Open(m_pcm, *format)) {
      // Busy or gone since it was listed: told, not silent.
      ReportDeviceProblem(DescribeAudioProblem(m_pcm, m_capture.LastError()));
      return E_FAIL;
    }
    const int rate = format->rate;
    bool started = m_capture.Start(
        [pin, rate](const AudioBlock& b) {
          auto sample = com::MakeObject<MediaSample>(b.bytes);
          std::memcpy(sample->Data(), b.data, b.bytes);
          const uint64_t end = b.firstFrame + b.frames;
          REFERENCE_TIME t0 = static_cast<REFERENCE_TIME>(b.firstFrame * kUnitsPerSecond / rate);
          REFERENCE_TIME t1 = static_cast<REFERENCE_TIME>(end * kUnitsPerSecond / rate);
          sample->SetTime(&t0, &t1);
          LONGLONG m0 = static_cast<LONGLONG>(b.firstFrame), m1 = static_cast<LONGLONG>(end);
          sample->SetMediaTime(&m0, &m1);
          pin->Deliver(sample.Get());
        },
        [this](const std::string& lost) {
          ReportDeviceProblem("audio device " + m_pcm + " stopped delivering sound: " + lost);
          NotifyEvent(EC_ERRORABORT, E_FAIL);
        });
    if (!started) {
      m_capture.Close();
      return E_FAIL;
    }
    return S_OK;
  }
  void OnInactive() override {
    m_capture.Stop();
    m_capture.Close();
  }

 private:
  std::string m_pcm;
  AlsaCapture m_capture;  // graph thread only (state changes)
};

}  // namespace

HRESULT CreateAlsaAudio(const AudioDeviceEntry& entry, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto formats = AlsaCapture::SupportedFormats(entry.pcm);
  if (formats.empty()) return E_FAIL;
  auto* f = new AlsaAudio(entry.pcm, std::move(formats));
  HRESULT hr = f->QueryInterface(IidOf<IBaseFilter>(), reinterpret_cast<void**>(out));
  f->Release();
  return hr;
}

}  // namespace platform::devices::filters
