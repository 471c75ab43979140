// The ALSA audio capture filter: one "Capture" pin offering PCM types in a
// fixed order; the device is opened when the graph runs, in the connected
// format, and each captured block becomes a sample timed by the count of
// samples captured before it.
#include <cstring>
#include <mutex>

#include "platform/devices/capture_filter.h"
#include "platform/devices/filters/device_filters.h"
#include "platform/devices/filters/device_problems.h"
#include "platform/media/host.h"

namespace platform::devices::filters {

using namespace platform::media;

namespace {

std::vector<CaptureAudioPin::Pcm> Layouts(const std::vector<PcmFormat>& formats) {
  std::vector<CaptureAudioPin::Pcm> out;
  for (const auto& f : formats) out.push_back({f.channels, f.rate, f.bits});
  return out;
}

class AlsaAudio : public BaseFilter {
 public:
  AlsaAudio(std::string pcm, std::vector<PcmFormat> formats)
      : BaseFilter(CLSID_AlsaAudio), m_pcm(std::move(pcm)), m_formats(std::move(formats)) {
    AddPin(std::make_unique<CaptureAudioPin>(this, Layouts(m_formats)));
  }
  ~AlsaAudio() override { m_capture.Close(); }

  HRESULT OnRun(REFERENCE_TIME) override {
    m_capture.Close();
    auto* pin = static_cast<CaptureAudioPin*>(Pins()[0]);
    if (!pin->IsConnected()) return S_OK;
    const int index = pin->IndexOf(pin->ConnectionType());
    if (index < 0) return VFW_E_INVALIDMEDIATYPE;
    const PcmFormat& format = m_formats[size_t(index)];
    if (!m_capture.Open(m_pcm, format)) {
      // Busy or gone since it was listed: told, not silent.
      ReportDeviceProblem(DescribeAudioProblem(m_pcm, m_capture.LastError()));
      return E_FAIL;
    }
    const int rate = format.rate;
    bool started = m_capture.Start(
        [pin, rate](const AudioBlock& b) {
          // A block that fits the pool's buffers goes in one; a longer one
          // (a device with long periods) gets a sample of its own.
          ComPtr<IMediaSample> sample;
          if (b.bytes > size_t(pin->BufferBytes()) || FAILED(pin->GetDeliveryBuffer(sample.Put())))
            sample = com::MakeObject<MediaSample>(b.bytes);
          BYTE* data = nullptr;
          sample->GetPointer(&data);
          std::memcpy(data, b.data, b.bytes);
          sample->SetActualDataLength(static_cast<LONG>(b.bytes));
          const uint64_t end = b.firstFrame + b.frames;
          REFERENCE_TIME t0 = static_cast<REFERENCE_TIME>(b.firstFrame * kUnitsPerSecond / rate);
          REFERENCE_TIME t1 = static_cast<REFERENCE_TIME>(end * kUnitsPerSecond / rate);
          sample->SetTime(&t0, &t1);
          LONGLONG m0 = static_cast<LONGLONG>(b.firstFrame), m1 = static_cast<LONGLONG>(end);
          sample->SetMediaTime(&m0, &m1);
          pin->Deliver(sample.Get());
        },
        [this](const std::string& why) {
          ReportDeviceProblem("audio device " + m_pcm + " stopped delivering sound: " + why);
          if (m_capture.Stats().lost) {
            // Unplugged: the graph and the front end hear of a lost device.
            HostEvent h{};
            h.kind = HostEvent::Kind::kDeviceLost;
            h.device = m_pcm;
            h.text = "audio device " + m_pcm + " was lost: " + why;
            CurrentHost()->OnEvent(h);
            NotifyEvent(EC_DEVICE_LOST, 0, 0);
          }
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
  const std::vector<PcmFormat> m_formats;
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
